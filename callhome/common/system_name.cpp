#include <wob/ch_string.h>
#include <wob/ch_util.h>

#include <unistd.h>

WOB_API void ch_get_system_name(char *buf) {
    // gethostname need not terminate a cut name.
    if (gethostname(buf, 255) != 0) {
        buf[0] = '\0';
        return;
    }
    buf[255] = '\0';
}

WOB_API void ch_get_scrubbed_system_name(char *out, uint16_t data_privacy_level, bool anonymous,
                                         int mode) {
    char host[256];
    const char *name;
    // This bit is tested first, so it overrides anonymous.
    if ((data_privacy_level & 2u) != 0) {
        name = mode == 0 ? "XXXXXX" : mode == 1 ? "" : "UNKNOWN";
    } else if (anonymous) {
        name = "anonymous";
    } else {
        ch_get_system_name(host);
        name = host;
    }
    safe_strncpy(out, name, 255);
}
