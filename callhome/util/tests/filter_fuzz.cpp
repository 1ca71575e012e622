// Fuzzes rule compilation and masking. Input: one flags byte, then rule lines
// up to the first NUL (set 1 and set 2 alternate line by line), then the
// text; without a NUL a fixed rule set masks the whole input. Whatever the
// rules, the text keeps its length and newlines and every changed byte is 'X'.
#include <wob/wob_util.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const kFixedRules[] = {
    "username YYY password XXX", "snmp-server community XXX YYY", "ip address XXX_IP XXX_IP",
    "ipv6 address XXX_IP",       "enable secret XXX_EOL",         "key YYY XXX YYY XXX_EOL",
};

void check(const std::string &before, const std::string &after) {
    if (before.size() != after.size()) std::abort();
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        if (after[i] != 'X' || before[i] == '\n' || before[i] == '\0') std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    uint16_t flags = data[0] & 3u;
    std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string text = input;
    std::size_t nul = input.find('\0');
    if (nul == std::string::npos) {
        ch_lib_init_tiv_show_run_filter(kFixedRules, static_cast<int>(std::size(kFixedRules)),
                                        kFixedRules, 2);
    } else {
        std::vector<std::string> lines[2];
        std::size_t start = 0;
        for (int i = 0; start <= nul; ++i) {
            std::size_t end = input.find('\n', start);
            if (end == std::string::npos || end > nul) end = nul;
            lines[i & 1].push_back(input.substr(start, end - start));
            start = end + 1;
        }
        std::vector<const char *> c[2];
        for (int s = 0; s < 2; ++s)
            for (const auto &l : lines[s]) c[s].push_back(l.c_str());
        ch_lib_init_tiv_show_run_filter(c[0].data(), static_cast<int>(c[0].size()), c[1].data(),
                                        static_cast<int>(c[1].size()));
        text = input.substr(nul + 1);
    }
    // Pieces of under 100 lines: the filter pauses 10 ms after every 100.
    std::string masked;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = start;
        for (int n = 0; n < 99 && end < text.size(); ++n) {
            std::size_t nl = text.find('\n', end);
            end = nl == std::string::npos ? text.size() : nl + 1;
        }
        std::string piece = text.substr(start, end - start);
        ch_lib_filter_tiv_show_run_output(flags, piece.data());
        masked += piece;
        start = end;
    }
    check(text, masked);
    return 0;
}
