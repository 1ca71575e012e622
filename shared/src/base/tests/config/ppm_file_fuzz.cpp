// The tunables override file sits in a world-writable folder: any bytes are
// outside input. Every setting the reader hands on must come from one line of
// at most 128 characters that starts, behind its blanks, with the setting's
// name, whatever the lines around it hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ppm_file.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Input {
    std::vector<std::string_view> lines;  // without their newlines
};

void check_setting(const qel::ppm::Setting &s, void *arg) {
    const auto *in = static_cast<const Input *>(arg);
    if (s.name.empty() || s.name.size() > size_t(qel::ppm::kLineChars)) std::abort();
    for (std::string_view line : in->lines) {
        std::string_view body = line;
        while (!body.empty() && blank(body.back())) body.remove_suffix(1);
        if (body.size() > size_t(qel::ppm::kLineChars)) continue;
        while (!body.empty() && blank(body.front())) body.remove_prefix(1);
        if (body.substr(0, s.name.size()) == s.name) return;
    }
    std::abort();  // a name that no line of its own starts with
}

void check_refused(uint32_t line, qel::ppm::Refusal, void *arg) {
    if (line == 0 || line > static_cast<const Input *>(arg)->lines.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    Input in;
    for (size_t at = 0; at < bytes.size();) {
        const size_t nl = bytes.find('\n', at);
        const size_t end = nl == std::string_view::npos ? bytes.size() : nl;
        in.lines.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    std::FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr) return 0;
    qel::ppm::read_lines(f, "alpha", {check_setting, check_refused, &in});
    std::fclose(f);
    return 0;
}
