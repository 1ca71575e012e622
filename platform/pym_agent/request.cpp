// A spawn request is outside input: every text is bounded by its field,
// the program must resolve onto the allowlist, and nothing may reach the
// child's command line as an option of its own.
#include "agent.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pym_agent {

namespace {

// The field's text up to its terminator: false when it has none.
bool field_text(const char *field, size_t size, std::string_view *out) {
    const size_t len = strnlen(field, size);
    if (len == size) return false;
    *out = std::string_view(field, len);
    return true;
}

// Test programs split every word of their command line at blanks.
bool has_space(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

bool header_ok(const pym_agent_header &h, std::string *reason) {
    if (ntohl(h.magic) != PYM_AGENT_MAGIC) *reason = "wrong magic";
    else if (h.version != PYM_AGENT_VERSION) *reason = "wrong version";
    else if (h.type != PYM_AGENT_SPAWN_REQUEST) *reason = "not a spawn request";
    else return true;
    return false;
}

bool allowed(const Config &cfg, const std::string &resolved) {
    return std::find(cfg.allowlist.begin(), cfg.allowlist.end(), resolved) != cfg.allowlist.end();
}

}  // namespace

bool check_request(const pym_spawn_request &req, const Config &cfg, const std::string &segment,
                   Spawn *out, std::string *reason) {
    if (!header_ok(req.hdr, reason)) return false;
    std::string_view program, vars, path;
    const uint16_t flags = ntohs(req.flags);
    if (!field_text(req.program, sizeof req.program, &program) || program.empty()) {
        *reason = "program name not terminated or empty";
        return false;
    }
    if (!field_text(req.path, sizeof req.path, &path)) {
        *reason = "test case path not terminated";
        return false;
    }
    if ((flags & PYM_AGENT_FLAG_VARS) &&
        (!field_text(req.vars, sizeof req.vars, &vars) || vars.empty() || vars[0] == '-' || has_space(vars))) {
        *reason = "variables not terminated, empty, with blanks or read as an option";
        return false;
    }
    if (req.verbosity > 2) {
        *reason = "verbosity above 2";
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(std::string(program).c_str(), resolved) || !allowed(cfg, resolved)) {
        *reason = "program not on the allowlist: " + std::string(program);
        return false;
    }

    // Tasks of a thread group count from 1: a child of task 0 would act as
    // the process a user started, and start children of its own.
    Spawn s;
    s.task = ntohs(req.task);
    if (s.task == 0) {
        *reason = "task 0 is no task of a thread group";
        return false;
    }
    s.program = resolved;
    auto &a = s.args;
    a = {"-fork_id", std::to_string(s.task), "-shm_results_slot_id", "0", "-shm_res", segment,
         "-spawn_count", std::to_string(ntohs(req.spawn_count))};
    if (flags & PYM_AGENT_FLAG_VARS) a.insert(a.end(), {"-D", std::string(vars)});
    if (req.verbosity == 2) a.emplace_back("-d");
    if (req.verbosity == 0) a.emplace_back("-q");
    if (flags & PYM_AGENT_FLAG_STRICT) a.emplace_back("-s");
    if (const uint16_t seq = ntohs(req.seq)) a.insert(a.end(), {"-seq", std::to_string(seq)});
    a.insert(a.end(), {"-node_num", std::to_string(ntohs(req.node_num))});
    bool any_word = false;
    for (size_t at = 0; at < path.size();) {
        const size_t end = std::min(path.find(' ', at), path.size());
        const std::string_view word = path.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        // A word read as an option would change what the program does.
        if (word[0] == '-' || has_space(word)) {
            *reason = "test case path word not allowed: " + std::string(word);
            return false;
        }
        a.emplace_back(word);
        any_word = true;
    }
    if (!any_word) {
        *reason = "no test case path";
        return false;
    }
    *out = std::move(s);
    return true;
}

bool script_by_name(const std::string &name, Script *out) {
    static const std::pair<const char *, Script> kNames[] = {
        {"bad_magic", Script::kBadMagic},       {"bad_version", Script::kBadVersion},
        {"bad_type", Script::kBadType},         {"half_response", Script::kHalfResponse},
        {"half_result", Script::kHalfResult},   {"huge_summary", Script::kHugeSummary},
        {"long_reason", Script::kLongReason},   {"long_text", Script::kLongText},
    };
    for (const auto &[n, s] : kNames)
        if (name == n) {
            *out = s;
            return true;
        }
    return false;
}

}  // namespace pym_agent
