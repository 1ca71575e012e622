// Parameters of the built-in profile "ZarvoDUV-1" and its six subscriptions.
#include <wob/ch_pf_config.h>
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include "duv_profile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef WOB_PF_DUV_EMAIL
#define WOB_PF_DUV_EMAIL "callhome@example.com"
#endif
#ifndef WOB_PF_DUV_HTTP_HOST
#define WOB_PF_DUV_HTTP_HOST "callhome.example.com"
#endif

namespace {

constexpr std::string_view kEmail = WOB_PF_DUV_EMAIL;
constexpr std::string_view kHttp =
    "https://" WOB_PF_DUV_HTTP_HOST "/its/service/okmpr/services/KmprService";
// Strictly less leaves room for the terminator, so put never cuts either default.
static_assert(kEmail.size() < sizeof(ch_duv_profile_param::default_email), "default e-mail");
static_assert(kHttp.size() < sizeof(ch_duv_profile_param::default_http), "default HTTP address");

constexpr int kSpecs = 6;
// These two index kRows and the spec array built from it; they must follow any reordering of the
// rows.
constexpr int kInventoryFull = 4;   // row of cron string A
constexpr int kConfigFull = 5;      // row of cron string B

struct Row {
    const char *type;
    const char *subtype;
    uint16_t kind;
    uint32_t severity;
    const char *param;
};

// The periodic rows leave param empty because their cron strings are worked out per call.
constexpr Row kRows[kSpecs] = {
    {"environment", "", CH_SUBSCRIBED_NORMAL, CH_SEV_MINOR, ""},
    {"crash", "system crash", CH_SUBSCRIBED_NORMAL, CH_SEV_NORMAL, ""},
    {"inventory", "delta", CH_SUBSCRIBED_NORMAL, CH_SEV_NORMAL, ""},
    {"syslog", "", CH_SUBSCRIBED_PATTERN, CH_SEV_MAJOR, ".*"},
    {"inventory", "full", CH_SUBSCRIBED_PERIODIC, CH_SEV_NORMAL, ""},
    {"configuration", "full", CH_SUBSCRIBED_PERIODIC, CH_SEV_NORMAL, ""},
};

// Copies at most N - 1 bytes and writes no terminator: dst must be zeroed already, as the
// calloc'ed block is.
template <std::size_t N>
void put(char (&dst)[N], std::string_view src) {
    std::memcpy(dst, src.data(), src.size() < N ? src.size() : N - 1);
}

}  // namespace

namespace wob::pf {

// Spreads the reports by the sum of the serial's bytes. "ABC" sums to 198: day 198 % 28 + 1 = 3,
// hour (198 & 7) + 9 = 15, minute 198 % 60 = 18, so a is 15:18 and b 15:33 on the 3rd. A null or
// empty serial sums to 0 and gives 09:00 and 09:15 on the 1st.
void duv_profile_cron_strings(const char *serial, char *a, char *b) {
    int32_t sum = 0;
    for (const char *p = serial; p != nullptr && *p != '\0'; ++p)
        sum += static_cast<int8_t>(*p);
    // Bytes from 0x80 up count as negative, so the sum can be below zero; as unsigned, its
    // remainders stay in range.
    const uint32_t s = static_cast<uint32_t>(sum);
    // Days 1 to 28 exist in every month.
    const unsigned day = s % 28 + 1;
    unsigned hour = (s & 7) + 9;
    unsigned minute = s % 60;
    ch_create_cron_string(a, CH_CRON_MONTHLY, day, hour, minute);
    // Carry into the hour: 15:50 becomes 16:05. The first hour is at most 16, so the second report
    // never passes midnight and can keep the same day.
    if (minute + 15 > 59) ++hour;
    minute = (minute + 15) % 60;
    ch_create_cron_string(b, CH_CRON_MONTHLY, day, hour, minute);
}

}  // namespace wob::pf

WOB_PF_API void ch_pf_get_duv_profile_param(void **block) {
    if (block == nullptr) return;
    *block = nullptr;
    // Header and specs share one allocation, so the caller releases both with a single free.
    const std::size_t size = sizeof(ch_duv_profile_param) + kSpecs * sizeof(ch_event_spec);
    auto *p = static_cast<ch_duv_profile_param *>(std::calloc(1, size));
    if (p == nullptr) {
        CH_TRACE(API, ERROR, "Fail to calloc for profile param");
        return;
    }
    p->status = 0;
    put(p->name, "ZarvoDUV-1");
    p->message_format = 0;
    p->transport_method = 2;
    put(p->default_email, kEmail);
    put(p->default_http, kHttp);
    p->message_size_limit = 3145728;
    p->spec_count = kSpecs;
    // The specs begin right behind the header, in the room that size added for them.
    ch_event_spec *specs = reinterpret_cast<ch_event_spec *>(p + 1);
    for (int i = 0; i < kSpecs; ++i) {
        ch_event_spec &spec = specs[i];
        put(spec.event_type, kRows[i].type);
        put(spec.event_subtype, kRows[i].subtype);
        spec.event_subscribed_type = kRows[i].kind;
        spec.event_severity = kRows[i].severity;
        put(spec.event_param, kRows[i].param);
    }
    // The periodic times go into this block only: callers on other threads
    // never see a shared table change under them.
    ch_pf_sys_info info{};
    ch_pf_get_sys_info(&info);
    // The cron calculation reads up to a zero byte, so one is forced at the end of the field.
    info.serial_number[sizeof info.serial_number - 1] = '\0';
    wob::pf::duv_profile_cron_strings(info.serial_number, specs[kInventoryFull].event_param,
                                      specs[kConfigFull].event_param);
    *block = p;
}
