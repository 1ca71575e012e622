// Cron time specifications: five classic crontab fields (minute, hour, day of
// month, month, day of week) or "@" and a keyword, parsed into bit sets and
// tested minute by minute against the local time.
#pragma once

#include <stdint.h>
#include <time.h>

#include <qel/qel_common.h>

#ifdef __cplusplus
extern "C" {
#endif

// Flags of a cron entry.
#define CH_CRON_DOM_STAR 1u  // the day-of-month field began with "*"
#define CH_CRON_DOW_STAR 2u  // the day-of-week field began with "*"
#define CH_CRON_REBOOT 4u    // "@reboot": never matches a minute

// Bit b of a set lives in byte b / 8 at position b % 8.
typedef struct ch_cron_entry_ {
    uint8_t minutes[8];      // bit m: minute m, 0-59
    uint8_t hours[3];        // bit h: hour h, 0-23
    uint8_t days_of_month[4]; // bit d: day d + 1
    uint8_t months[2];       // bit m: month m + 1
    uint8_t days_of_week[1]; // bit w: weekday w, 0 and 7 both Sunday
    uint32_t flags;
} ch_cron_entry;

QEL_STATIC_ASSERT(sizeof(ch_cron_entry) == 24, "ch_cron_entry is 24 bytes");

// Parse result codes.
enum {
    CH_CRON_OK = 0,
    CH_CRON_BAD_MINUTE = 1,
    CH_CRON_BAD_HOUR = 2,
    CH_CRON_BAD_DOM = 3,
    CH_CRON_BAD_MONTH = 4,
    CH_CRON_BAD_DOW = 5,
    CH_CRON_BAD_TIMESPEC = 6
};

// Parses text (ending at its NUL or first newline) into entry, which the
// caller zeroes. 0, or 1 after a trace line with the reason; on 1 the entry
// may hold partial sets and must not be used.
uint32_t ch_load_cron_entry(const char *text, ch_cron_entry *entry);
// ch_load_cron_entry into a scratch entry.
uint32_t ch_verify_cron_str(const char *text);
// 1 when the local-time minute that time falls in is in the entry, else 0.
uint32_t ch_is_timespec_hit_cron_entry(const struct timespec *time, const ch_cron_entry *entry);
// The name of parse result code 0-6, null above.
const char *ch_get_cron_error_string(uint32_t code);

#ifdef __cplusplus
}
#endif
