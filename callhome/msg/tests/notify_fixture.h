// A filled notify info as the collectors leave it (one chassis, its cards,
// command outputs), a fixed clock and id counter, and UTC for the process.
#pragma once

#include <wob/ch_notify.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/notify_info.h"
#include "msg/msg_hooks.h"

namespace wob::test {

// Leaves the release of the info and what hangs on it to ch_clean_notify_info, so the helpers
// below allocate with calloc, realloc and strdup, never new.
struct NotifyDeleter {
    void operator()(ch_notify_info *n) const { ch_clean_notify_info(n); }
};
using NotifyInfo = std::unique_ptr<ch_notify_info, NotifyDeleter>;

template <size_t N>
void set(char (&field)[N], const std::string &value) {
    // Clearing the whole field and copying at most N - 1 bytes keeps it NUL-terminated. A longer
    // value is cut, and no rest of an earlier one remains.
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), std::min(value.size(), N - 1));
}

// The two times lie 300 seconds apart, so a message that mixes up event time and current time
// shows it.
constexpr time_t kEventTime = 1797670800;  // 2026-12-19 09:00:00 UTC
constexpr time_t kNow = 1797671100;        // 2026-12-19 09:05:00 UTC, 6B2648BC

inline int fixed_clock(struct timespec *t) {
    t->tv_sec = kNow;
    t->tv_nsec = 0;
    return 0;
}

// The process's zone, clock and counter as the golden documents have them.
inline void fix_process_state() {
    // tzset makes the C library take up the new TZ; without it a zone read earlier could stay in
    // force.
    setenv("TZ", "UTC", 1);
    tzset();
    ch_msg_set_clock(fixed_clock);
    // The counter belongs to the process, so without this reset the ids would depend on which
    // tests ran before.
    ch_msg_set_id_counter(0);
}

inline char *dup(const std::string &s) { return strdup(s.c_str()); }

inline void add_attachment(ch_notify_info *n, const char *name, const std::string &output) {
    // Grows the array by one. On a fresh info the pointer is null and realloc acts as malloc. The
    // array may move, so references to earlier elements do not survive this call.
    auto *a = static_cast<ch_msg_attachment *>(
        std::realloc(n->attachments, (n->attachment_count + 1) * sizeof(ch_msg_attachment)));
    n->attachments = a;
    ch_msg_attachment &at = a[n->attachment_count++];
    // A null name stays null, since strdup must not be given one.
    at.name = name != nullptr ? strdup(name) : nullptr;
    at.data_header = strdup(CH_MSG_DATA_HEADER);
    at.data = dup(output);
}

inline void add_card(ch_notify_info *n, const std::string &serial, const std::string &location) {
    n->cards = static_cast<ch_pf_card_info *>(std::realloc(n->cards, (n->card_count + 1) * sizeof(ch_pf_card_info)));
    ch_pf_card_info &c = n->cards[n->card_count++];
    // realloc leaves the new element unset, so it is cleared first; fields not set below then read
    // as empty.
    std::memset(&c, 0, sizeof c);
    set(c.info.serial_number, serial);
    set(c.info.product_id, "ZR-NIM-4GE");
    set(c.info.software_version, "17.3.1");
    set(c.info.description, "4-port GE NIM");
    set(c.info.part_number, "73-1234-01");
    set(c.info.hardware_version, "V01");
    set(c.info.system_object_id, "1.3.6.1.4.1.9.12.3.1.9.78.3");
    set(c.info.oid, "1.3.6.1.2.1.47.1.1.1.1.2.2");
    set(c.location, location);
}

// The golden documents' notify info: a diagnostic event (or the inventory
// event) with one card and the given number of the two command outputs.
inline NotifyInfo make_notify_info(bool inventory = false, int attachments = 2) {
    // calloc makes every field not set here empty or zero, so the size limit starts at 0, which
    // means none.
    NotifyInfo n(static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info))));
    ch_pf_sys_info &s = n->sys_info;
    set(s.serial_number, "FOC1234X0AB");
    set(s.product_id, "ZR-4451-X");
    set(s.product_family, "ZR4400");
    set(s.product_series_name, "Zarvo 4400 Series Routers");
    set(s.software_version, "17.3.1");
    set(s.description, "Zarvo ZE Software, Version 17.3.1");
    set(s.part_number, "73-15473-06");
    set(s.hardware_version, "V07");
    set(s.system_object_id, "1.3.6.1.4.1.9.1.1861");
    add_card(n.get(), "JAE98765432", "0/1");
    // The ampersand in the site id gives the XML builder something to escape. The contract id
    // stays empty.
    ch_config_record &c = n->config;
    set(c.contact_email, "noc@example.net");
    set(c.customer_id, "CUST-7");
    set(c.site_id, "Site & Lab");
    set(c.phone_number, "+1-555-0100");
    set(c.street_addr, "1 Main St");
    // The type has to be set before the block type below, which is built from it and ends in
    // "diagnostic" or "inventory".
    ch_event &e = n->event;
    set(e.type, inventory ? "inventory" : "diagnostic");
    set(e.subtype, inventory ? "" : "GOLD");
    e.severity = 5;
    e.publish_time.tv_sec = kEventTime;
    set(e.location, "0/1");
    set(e.description, inventory ? "inventory periodic" : "Fan tray 1 failed");
    set(n->block_type, std::string("http://" WOB_WEB_DOMAIN "/2005/05/callhome/") + e.type);
    set(n->system_name, "edge-r1");
    set(n->tag_prefix, inventory ? "ch-inv" : "ch");
    set(n->ns_suffix, inventory ? "/inventory" : "");
    if (attachments > 0) add_attachment(n.get(), "show version", "Zarvo ZE Software\nuptime is 3 days\n");
    if (attachments > 1) add_attachment(n.get(), "show environment", "Fan 1: FAILED\nFan 2: OK\n");
    return n;
}

// Takes ownership of the builder's string. A null becomes "(none)", so a failed build shows as a
// plain mismatch.
inline std::string take(char *s) {
    if (s == nullptr) return "(none)";
    std::string r = s;
    std::free(s);
    return r;
}

}  // namespace wob::test
