// Stand-in for a node's remote test agent: takes spawn requests on loopback,
// starts allowlisted test programs on one case each and answers with their
// results. The protocol has no authentication, so the agent listens on
// 127.0.0.1 only, runs nothing off its allowlist and passes no request text
// through a shell. Tests and by-hand tries only.
#pragma once

#include <pym/pym.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pym_agent {

// Answers of the script mode: bad messages that a requester must survive.
enum class Script {
    kNone,           // spawn for real
    kBadMagic,       // response with a wrong magic
    kBadVersion,     // response of version 2
    kBadType,        // response of type 9
    kHalfResponse,   // half a response, then close
    kHalfResult,     // a good response, half a result, then close
    kHugeSummary,    // a result whose summary length is 0xFFFFFFFF and whose bytes never end
    kLongReason,     // a refusal whose reason fills its field without a terminator
    kLongText,       // a result of status 6 whose text runs to the message's end
};

// Script by name ("bad_magic", "bad_version", "bad_type", "half_response",
// "half_result", "huge_summary", "long_reason", "long_text"); false for
// another.
bool script_by_name(const std::string &name, Script *out);

struct Config {
    std::vector<std::string> allowlist;  // resolved paths
    Script script = Script::kNone;
    bool verbose = false;                // children keep the agent's stdout and stderr
    uint32_t node = 0;                   // the address answered from, network order
    int io_wait_s = 30;                  // longest wait for a peer's bytes, or for it to take ours
};

// What a valid request asks for.
struct Spawn {
    std::string program;            // resolved path, on the allowlist
    std::vector<std::string> args;  // the options and path words after the program
    uint16_t task = 0;
};

// Checks a request read from the network and builds the child's words (its
// segment name, slot 0 and -node_num included): false with the reason.
bool check_request(const pym_spawn_request &req, const Config &cfg, const std::string &segment,
                   Spawn *out, std::string *reason);

// Answers one connection: reads its request and runs or refuses it. Each
// connection is served on a thread of its own: a peer that stops halfway
// is dropped after cfg.io_wait_s, and a long child holds only its own.
void serve_connection(int conn, const Config &cfg);

}  // namespace pym_agent
