// Fuzzes the cron parser: any text gives 0 or 1, never reads past its end,
// and an accepted entry sets no bit outside its fields' ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/cron/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    ch_cron_entry e;
    std::memset(&e, 0, sizeof e);
    const uint32_t rc = ch_load_cron_entry(text.c_str(), &e);
    if (rc > 1 || ch_verify_cron_str(text.c_str()) != rc) std::abort();
    if (rc != 0) return 0;
    if ((e.minutes[7] & 0xf0) != 0 || (e.days_of_month[3] & 0x80) != 0 || (e.months[1] & 0xf0) != 0)
        std::abort();
    if (((e.days_of_week[0] & 0x01) != 0) != ((e.days_of_week[0] & 0x80) != 0)) std::abort();
    const timespec t{static_cast<time_t>(size) * 86400 + 1700000000, 0};
    if (ch_is_timespec_hit_cron_entry(&t, &e) > 1) std::abort();
    return 0;
}
