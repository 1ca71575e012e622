// Callers' addresses, subjects and bodies: any text must compose whole, in a
// buffer sized from it, with CRLF line ends wherever the caller sent no line
// break of its own (sending refuses those in the header fields).
#include <wob/ch_pf_mail.h>
#include <wob/ch_trace.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ch_set_debug_flag(0);
    return 0;
}

// Fields: to, from, reply_to, cc, subject, body, NUL-separated.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::vector<std::string> f(6);
    std::size_t i = 0;
    for (std::size_t k = 0; k < size; ++k) {
        if (data[k] == 0 && i < f.size() - 1) ++i;
        else if (data[k] != 0) f[i] += static_cast<char>(data[k]);
    }
    char *out = nullptr;
    const int rc = ch_pf_smtp_compose_mail(f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(),
                                           f[4].c_str(), f[5].c_str(), &out);
    if (rc != 0 || out == nullptr) std::abort();
    bool breaks = false;
    for (int k = 0; k < 5; ++k) breaks |= f[k].find_first_of("\r\n") != std::string::npos;
    const std::string text = out;
    std::free(out);
    if (!breaks) {
        for (std::size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 1))
            if (p == 0 || text[p - 1] != '\r') std::abort();
    }
    if (text.find("\r\n\r\n") == std::string::npos) std::abort();  // headers end
    return 0;
}
