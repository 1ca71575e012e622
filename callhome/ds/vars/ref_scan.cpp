// The reference scan: where a text names variables, and with a text, the
// binding of each reference to the variable of that name.
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/model/validate.h"
#include "ds/vars/bind.h"
#include "ds/vars/vars.h"

uint32_t call_home_ds_tag_var_parse(ds_tag_var_t *text, const char *written, uint32_t buf_len) {
    if (written == nullptr || buf_len == 0) return 0;
    const char *const begin = written;
    const char *const end = begin + strnlen(begin, buf_len - 1);
    uint32_t count = 0;
    // "$ds_" is the shortest reference: a '$' closer to the end starts none.
    for (const char *p = static_cast<const char *>(std::memchr(begin, '$', end - begin));
         p != nullptr && end - p >= 4; p = static_cast<const char *>(std::memchr(p, '$', end - p))) {
        uint32_t len = 0;
        call_home_ds_parse_var_name(p + 1, end, &len);
        if (len == 0) {
            ++p;
            continue;
        }
        if (text != nullptr && count < text->ref_cnt) {
            // A second scan binds afresh.
            wob::ds::detach_ref(text, count);
            ds_var_ref_t &r = text->refs[count];
            r.text = text;
            r.pos = static_cast<uint32_t>(p - begin);
            std::memcpy(r.name, p + 1, len);
            r.name[len] = '\0';
            if (text->content != nullptr) {
                if (ds_var_t *var = wob::ds::find_var(text->content, r.name))
                    wob::ds::attach_ref(text, count, var);
                else
                    CH_TRACE(DS, TRACE, "ds var \"%s\" NOT found", r.name);
            }
        }
        ++count;
        p += 1 + len;
    }
    return count;
}
