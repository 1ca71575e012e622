// A spawn request as it arrives: any 672 bytes, checked against an
// allowlist that holds a program that exists.
#include "agent.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string allowed = [] {
        char resolved[PATH_MAX];
        return std::string(realpath("/bin/true", resolved) ? resolved : "/bin/true");
    }();
    pym_spawn_request req{};
    std::memcpy(&req, data, size < sizeof req ? size : sizeof req);
    pym_agent::Config cfg;
    cfg.allowlist = {allowed};
    pym_agent::Spawn spawn;
    std::string reason;
    if (!pym_agent::check_request(req, cfg, "/seg", &spawn, &reason)) return 0;
    // What an accepted request adds after the agent's options never reads
    // as an option, and holds no blank the program would split at.
    const auto &a = spawn.args;
    const auto at = std::find(a.rbegin(), a.rend(), "-node_num");
    if (spawn.program != allowed || at == a.rend() || at - a.rbegin() < 2) __builtin_trap();
    for (auto w = a.rbegin(); w != at - 1; ++w)
        if (w->empty() || (*w)[0] == '-' || w->find(' ') != std::string::npos) __builtin_trap();
    // Nor does a variables list, the value of -D.
    const auto d = std::find(a.begin(), a.end(), "-D");
    if (d != a.end() && (d + 1 == a.end() || (*(d + 1))[0] == '-')) __builtin_trap();
    return 0;
}
