/*
 * Stands in for the call-home service in tests: it answers the service's C functions from
 * in-memory state and logs calls as text. Test code presets results and contents through the
 * wob::doubles functions; the C functions then log themselves first and go on to read or change
 * that state. Profiles and statistics live in one State object, while global settings go to the
 * real configuration record, and the manager functions use both under the database lock. The call
 * log has its own mutex. Presets other than the start result and start hook belong after a
 * successful ch_start, because a start resets them.
 */
#include "service_double.h"

#include <wob/ch_backend.h>
#include <wob/ch_db.h>
#include <wob/ch_ds.h>
#include <wob/ch_em.h>
#include <wob/ch_pf_config.h>
#include <wob/ch_pf_types.h>
#include <wob/ch_start.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <strings.h>

#include "db/config_record.h"
#include "db/mgr/mgr.h"
#include "em/core.h"
#include "notify/ondemand.h"
#include "service/mgr.h"
#include "service/start.h"

namespace wob::doubles {
namespace {

// Shared by make_duv and by the fallback name in ch_request_backend_status, so a request without a
// profile name refers to the built-in profile.
constexpr const char *kDuvName = "ZarvoDUV-1";

// One profile as the manager functions see it. The initialisers double as the defaults: the
// functions that restore defaults copy them from a fresh Profile, so changing one here changes
// what a reset gives back.
struct Profile {
    std::string name;
    // Marks the built-in profile: removing, renaming and subscribing events are refused for it,
    // and a copy of it has the flag cleared.
    bool duv = false;
    uint8_t enabled = 1;
    uint8_t anonymous = 0;
    uint16_t report_data = 1;
    uint32_t format = 0;
    uint32_t size_limit = 3145728;
    uint16_t transport = 1;
    // Indexed by transport method minus one: method 1 uses addrs[0] and method 2 uses addrs[1].
    // Callers refuse other methods with 23 before they index.
    std::vector<std::string> addrs[2];  // e-mail, HTTP
    std::vector<ch_event_spec> subs;
    // Kept sorted by key, because add_stats_entry inserts in order; a walk hands entries out in
    // this order.
    std::vector<ch_stats_entry> stats;
};

struct State {
    // Guards calls alone. reset_service takes it while holding the database lock, so code that
    // holds it must not ask for the database lock, or two threads could deadlock.
    std::mutex calls_mu;
    std::vector<std::string> calls;
    // Survives reset_service, as do starts and start_hook; otherwise a start would wipe the
    // settings that steer the next one.
    int start_rc = 0;
    std::atomic<int> starts{0};
    std::function<void()> start_hook;
    int save_rc = 0;
    int test_rc = 0;
    uint16_t test_reasons = 0;
    int backend_rc = 0;
    ch_backend_status backend{};
    // Growing or erasing can move the elements, so a pointer returned by find is good only until
    // the next insert or erase.
    std::vector<Profile> profiles;
    std::vector<ch_stats_entry> global_stats;
    DsState ds;
};

// Built on first use, so it is ready even when the call comes from another static's constructor;
// C++ makes that first construction thread-safe.
State &st() {
    static State s;
    return s;
}

std::string arg(const char *s) { return s == nullptr ? "(null)" : s; }
// Needed for writable buffers: for a char * the template below would be the better match than the
// const overload, and std::to_string takes no pointer.
std::string arg(char *s) { return arg(static_cast<const char *>(s)); }
template <class T>
std::string arg(T v) {
    // Small integers are promoted, so a uint8_t of 1 is logged as the digit 1 rather than as a
    // character, and true is logged as 1.
    return std::to_string(v);
}

// Relaxed access is enough, since the flag orders no other data; the log itself is protected by
// calls_mu. While it is off, calls are dropped from the log, not kept for later.
std::atomic<bool> g_recording{true};

template <class... A>
void record(const char *name, const A &...args) {
    if (!g_recording.load(std::memory_order_relaxed)) return;
    std::ostringstream o;
    o << name << '(';
    // Empty before the first argument and a comma after it: name p with 7 and a null string gives
    // p(7,(null)), and no arguments give p(). The attribute covers the empty pack, where sep isn't
    // used.
    [[maybe_unused]] const char *sep = "";
    ((o << sep << arg(args), sep = ","), ...);
    o << ')';
    // Taken only once the text is complete, so formatting never holds up other threads.
    std::lock_guard lock(st().calls_mu);
    st().calls.push_back(o.str());
}

// The database lock held for the scope, as the manager operations take it.
struct Locked {
    // find and walk take no lock themselves, so a caller keeps one Locked alive over both the
    // lookup and the use of what it found.
    Locked() { ch_database_lock(); }
    ~Locked() { ch_database_unlock(); }
};

// Ignores case, so two profiles can't differ by case alone when added through ch_mgr_add_profile.
// A null name finds nothing, which callers report as 18.
Profile *find(const char *name) {
    if (name == nullptr) return nullptr;
    for (auto &p : st().profiles)
        if (strcasecmp(p.name.c_str(), name) == 0) return &p;
    return nullptr;
}

// Differs from a default Profile in its name, the duv flag, transport method 2 and one preset HTTP
// address; the rest is taken from the initialisers.
Profile make_duv() {
    Profile p;
    p.name = kDuvName;
    p.duv = true;
    p.transport = 2;
    p.addrs[1] = {"https://backend.invalid/its"};
    return p;
}

// The walk over a list: first for an empty cursor, else after the equal one.
template <class T, class Empty, class Eq, class Out>
int walk(const std::vector<T> &list, Empty empty, Eq eq, Out out) {
    // With the list a, b: an empty cursor gives a, a gives b, and b answers 6 for the end. A
    // cursor that matches no element answers 5, while an empty list answers 6 to an empty cursor.
    if (empty()) {
        if (list.empty()) return 6;
        out(list.front());
        return 0;
    }
    for (size_t i = 0; i < list.size(); ++i)
        if (eq(list[i])) {
            if (i + 1 == list.size()) return 6;
            out(list[i + 1]);
            return 0;
        }
    return 5;
}

// Returns the list in one calloc block that passes to the caller. Both outputs are cleared first,
// so an empty list (0) and a failed allocation (2) leave a null array and a zero count.
int copy_list(const void *src, size_t n, size_t size, void **array, uint32_t *count) {
    *array = nullptr;
    *count = 0;
    if (n == 0) return 0;
    void *out = std::calloc(n, size);
    if (out == nullptr) return 2;
    // Copies raw bytes, so the element type must be plain data without constructors or owned
    // memory.
    std::memcpy(out, src, n * size);
    *array = out;
    *count = static_cast<uint32_t>(n);
    return 0;
}

// Orders by the raw bytes of the whole key, including bytes behind the end of a text field. Keys
// meant to be equal must therefore be filled identically, for instance zeroed before use.
bool key_less(const ch_stats_entry &a, const ch_stats_entry &b) {
    return std::memcmp(&a.key, &b.key, sizeof a.key) < 0;
}

}  // namespace

// Returns a copy made under the mutex, so the caller can inspect it while other threads go on
// logging.
std::vector<std::string> service_calls() {
    std::lock_guard lock(st().calls_mu);
    return st().calls;
}
std::string last_service_call() {
    std::lock_guard lock(st().calls_mu);
    return st().calls.empty() ? "" : st().calls.back();
}
void clear_service_calls() {
    std::lock_guard lock(st().calls_mu);
    st().calls.clear();
}
void set_recording(bool on) { g_recording = on; }
void set_start_result(int rc) { st().start_rc = rc; }
// The hook runs inside ch_start, before the start result is looked at, so it can still change the
// outcome of that same start.
void set_start_hook(std::function<void()> hook) { st().start_hook = std::move(hook); }
int start_count() { return st().starts; }
void set_save_result(int rc) { st().save_rc = rc; }
void set_test_profile_result(int rc, uint16_t reasons) {
    st().test_rc = rc;
    st().test_reasons = reasons;
}
void set_backend_status(int rc, const ch_backend_status &status) {
    st().backend_rc = rc;
    st().backend = status;
}
// A null or empty profile name selects the global table; a named profile must already exist.
void add_stats_entry(const char *profile, const ch_stats_entry &entry) {
    Locked l;
    std::vector<ch_stats_entry> *table = &st().global_stats;
    if (profile != nullptr && profile[0] != '\0') table = &find(profile)->stats;
    // upper_bound puts an entry behind those with an equal key, which keeps the table sorted
    // without a separate sort.
    table->insert(std::upper_bound(table->begin(), table->end(), entry, key_less), entry);
}
DsState &ds_state() { return st().ds; }

// Returns the double to a fresh service: default database, the built-in profile alone, no
// statistics, zero results and an empty log. The start result, hook, start count and recording
// flag are left alone.
void reset_service() {
    Locked l;
    ch_init_database();
    State &s = st();
    s.save_rc = s.test_rc = s.backend_rc = 0;
    s.test_reasons = 0;
    s.backend = ch_backend_status{};
    s.profiles = {make_duv()};
    s.global_stats.clear();
    s.ds = DsState{};
    {
        std::lock_guard lock(s.calls_mu);
        s.calls.clear();
    }
}

}  // namespace wob::doubles

using namespace wob::doubles;

// The client API hands the service its request servers' start.
void ch_start_set_request_servers(int (*)(void)) {}

extern "C" {

// Counts the start, runs the hook, and only then decides between the preset failure and a real
// start of the event manager. A failed start leaves the existing state as it was.
int ch_start(void) {
    State &s = st();
    ++s.starts;
    record("ch_start");
    // Called with no lock held, so the hook may itself use the doubles and the service functions;
    // start_count already includes this start.
    if (s.start_hook) s.start_hook();
    if (s.start_rc != 0) return s.start_rc;
    // Must come before ch_init_em, so that the event manager starts on an initialised database. It
    // also empties the log, including the ch_start entry made above; use start_count to see
    // successful starts.
    reset_service();
    const int rc = ch_init_em();
    // Delays the return until the event manager reports that it is initialised. It is skipped
    // after a failed init, when there is nothing to wait for.
    if (rc == 0) ch_em_wait_for_init_done();
    return rc;
}

int ch_mgr_get_all_event_groups(ch_event_group **array, uint32_t *count) {
    *array = nullptr;
    *count = 0;
    return 0;
}

// Global settings: the real record under the lock.
uint8_t ch_mgr_get_service_status(void) {
    record("ch_mgr_get_service_status");
    Locked l;
    return ch_get_service_status();
}
int ch_mgr_set_service_status(uint8_t status) {
    record("ch_mgr_set_service_status", status);
    Locked l;
    ch_config_record *db = ch_get_database();
    // An unchanged value answers 4, as in the profile setters, so callers can tell "nothing to do"
    // from "stored".
    if (db->service_status == status) return 4;
    db->service_status = status;
    return 0;
}
int ch_mgr_set_default_service_status(void) {
    record("ch_mgr_set_default_service_status");
    Locked l;
    ch_config_record *db = ch_get_database();
    if (db->service_status == 0) return 4;
    db->service_status = 0;
    return 0;
}
void ch_mgr_get_http_proxy(char *addr, uint16_t *port) {
    record("ch_mgr_get_http_proxy");
    Locked l;
    ch_get_http_proxy(addr, port);
}
int ch_mgr_set_http_proxy(const char *addr, uint16_t port) {
    record("ch_mgr_set_http_proxy", addr, port);
    Locked l;
    return ch_set_http_proxy(addr, port);
}
int ch_mgr_set_default_http_proxy(void) {
    record("ch_mgr_set_default_http_proxy");
    Locked l;
    return ch_set_default_http_proxy();
}

// Generates the getter, setter and default function of one text setting. Each logs, takes the lock
// and hands over to the function of the same name without mgr, whose result is passed on
// unchanged.
#define WOB_TEXT_SETTING(field)                              \
    void ch_mgr_get_##field(char *out) {                     \
        record("ch_mgr_get_" #field);                        \
        Locked l;                                            \
        ch_get_##field(out);                                 \
    }                                                        \
    int ch_mgr_set_##field(const char *text) {               \
        record("ch_mgr_set_" #field, text);                  \
        Locked l;                                            \
        return ch_set_##field(text);                         \
    }                                                        \
    int ch_mgr_set_default_##field(void) {                   \
        record("ch_mgr_set_default_" #field);                \
        Locked l;                                            \
        return ch_set_default_##field();                     \
    }
WOB_TEXT_SETTING(from_addr)
WOB_TEXT_SETTING(reply_to_addr)
WOB_TEXT_SETTING(phone_number)
WOB_TEXT_SETTING(street_addr)
WOB_TEXT_SETTING(customer_id)
WOB_TEXT_SETTING(contract_id)
WOB_TEXT_SETTING(site_id)
#undef WOB_TEXT_SETTING

void ch_mgr_get_contact_email(char *out) {
    record("ch_mgr_get_contact_email");
    Locked l;
    ch_get_contact_email(out);
}
// Written out rather than generated by the macro, since it compares and stores the contact_email
// field of the record itself.
int ch_mgr_set_contact_email(const char *text) {
    record("ch_mgr_set_contact_email", text);
    // Comes after the log entry, which shows (null), and before the text is compared or formatted.
    if (text == nullptr) return 26;
    Locked l;
    char now[201];
    ch_get_contact_email(now);
    // Compares at most 200 characters, which is all the 201-byte field can hold besides its
    // terminator. A longer text whose first 200 characters are already stored thus counts as
    // unchanged.
    if (std::strncmp(now, text, 200) == 0) return 4;
    std::snprintf(ch_get_database()->contact_email, 201, "%s", text);
    return 0;
}
int ch_mgr_set_default_contact_email(void) {
    record("ch_mgr_set_default_contact_email");
    Locked l;
    // An empty address is the default, so clearing an empty one answers 4 like any other unchanged
    // setting.
    if (ch_get_database()->contact_email[0] == '\0') return 4;
    ch_get_database()->contact_email[0] = '\0';
    return 0;
}
uint32_t ch_mgr_get_rate_limit(void) {
    record("ch_mgr_get_rate_limit");
    Locked l;
    return ch_get_rate_limit();
}
int ch_mgr_set_rate_limit(uint32_t limit) {
    record("ch_mgr_set_rate_limit", limit);
    Locked l;
    return ch_set_rate_limit(limit);
}
int ch_mgr_set_default_rate_limit(void) {
    record("ch_mgr_set_default_rate_limit");
    Locked l;
    return ch_set_default_rate_limit();
}
int ch_mgr_get_mail_server(ch_mail_server *entry) {
    // The entry is read for the log before the lookup, so it must not be null; it carries the
    // question in and the answer out.
    record("ch_mgr_get_mail_server", entry->name, entry->priority);
    Locked l;
    return ch_get_mail_server(entry);
}
int ch_mgr_set_mail_server(const ch_mail_server *entry, uint8_t add) {
    record("ch_mgr_set_mail_server", entry->name, entry->priority, add);
    Locked l;
    return ch_set_mail_server(entry, add);
}
int ch_mgr_set_default_mail_servers(void) {
    record("ch_mgr_set_default_mail_servers");
    Locked l;
    ch_set_default_mail_servers();
    return 0;
}
uint16_t ch_mgr_get_data_privacy_level(void) {
    record("ch_mgr_get_data_privacy_level");
    Locked l;
    return ch_get_data_privacy_level();
}
int ch_mgr_set_data_privacy_level(uint16_t level) {
    record("ch_mgr_set_data_privacy_level", level);
    Locked l;
    return ch_set_data_privacy_level(level);
}
int ch_mgr_set_default_data_privacy_level(void) {
    record("ch_mgr_set_default_data_privacy_level");
    Locked l;
    return ch_set_default_data_privacy_level();
}
int ch_mgr_set_default_all_config(void) {
    record("ch_mgr_set_default_all_config");
    Locked l;
    ch_init_database();
    // Drops the added profiles together with their statistics; the global statistics table stays.
    st().profiles = {make_duv()};
    return 0;
}
// A document that cannot be built answers the set result; one that can is
// stored by the real platform layer, whose result is the save's.
int ch_save_nvconfig(void) {
    record("ch_save_nvconfig");
    // A preset failure returns before the platform layer is reached, so nothing is written in that
    // case.
    if (st().save_rc != 0) return st().save_rc;
    return ch_pf_save_config_rc("<call_home_nvconfig/>") == 0 ? 0 : 1;
}

// Statistics.
int ch_mgr_get_stats_entry(const char *profile, ch_stats_entry *entry) {
    // One step of a walk over a statistics table: the caller passes the last entry back in to get
    // the next one, starting with an empty event_type.
    record("ch_mgr_get_stats_entry", profile, entry->key.event_type);
    Locked l;
    const std::vector<ch_stats_entry> *table = &st().global_stats;
    // Without a profile name the walk covers the global table; an unknown name answers 18.
    if (profile != nullptr && profile[0] != '\0') {
        const Profile *p = find(profile);
        if (p == nullptr) return 18;
        table = &p->stats;
    }
    ch_stats_entry cursor = *entry;
    return walk(
        *table, [&] { return cursor.key.event_type[0] == '\0'; },
        [&](const ch_stats_entry &e) { return std::memcmp(&e.key, &cursor.key, sizeof e.key) == 0; },
        [&](const ch_stats_entry &e) { *entry = e; });
}
void ch_mgr_clear_all_stats(void) {
    record("ch_mgr_clear_all_stats");
    Locked l;
    // Zeroes the counters and the last success time but keeps the entries, so a later walk still
    // finds the same keys.
    auto clear = [](std::vector<ch_stats_entry> &t) {
        for (auto &e : t) {
            e.inqueue = e.success = e.failed = e.drop = 0;
            e.last_success = {};
        }
    };
    clear(st().global_stats);
    for (auto &p : st().profiles) clear(p.stats);
}

// Profiles.
int ch_mgr_add_profile(const char *name) {
    // The profile functions share their answers: 4 for nothing changed, 5 for an item not found,
    // 17 for a name already taken, 18 for an unknown profile, 23 for a bad method and 26 for a
    // missing text.
    record("ch_mgr_add_profile", name);
    Locked l;
    if (name == nullptr) return 26;
    if (find(name) != nullptr) return 17;
    Profile p;
    // Cut to 31 characters so that the name and its terminator fit the 32-byte cursor that
    // ch_mgr_get_profile_name fills.
    p.name = std::string(name).substr(0, 31);
    st().profiles.push_back(p);
    return 0;
}
int ch_mgr_rm_profile(const char *name) {
    record("ch_mgr_rm_profile", name);
    Locked l;
    auto &ps = st().profiles;
    // The word all removes every profile except the built-in one. With only that one present the
    // size stays 1 and the answer is 4.
    if (name != nullptr && std::strcmp(name, "all") == 0) {
        const auto n = ps.size();
        ps.erase(std::remove_if(ps.begin(), ps.end(), [](auto &p) { return !p.duv; }), ps.end());
        return ps.size() == n ? 4 : 0;
    }
    Profile *p = find(name);
    if (p == nullptr) return 18;
    if (p->duv) return 20;
    // find returns a pointer into the vector's storage, so its distance from data() is the index
    // to erase.
    ps.erase(ps.begin() + (p - ps.data()));
    return 0;
}
int ch_mgr_rename_profile(const char *name, const char *new_name) {
    record("ch_mgr_rename_profile", name, new_name);
    Locked l;
    if (new_name == nullptr) return 26;
    Profile *p = find(name);
    if (p == nullptr) return 18;
    // Checked before the built-in test, so renaming the built-in profile to a taken name answers
    // 17, not 21. As find ignores case, a new name that differs from the old one only in case
    // counts as taken.
    if (find(new_name) != nullptr) return 17;
    if (p->duv) return 21;
    p->name = new_name;
    return 0;
}
int ch_mgr_copy_profile(const char *name, const char *new_name) {
    record("ch_mgr_copy_profile", name, new_name);
    Locked l;
    if (new_name == nullptr) return 26;
    Profile *p = find(name);
    if (p == nullptr) return 18;
    if (find(new_name) != nullptr) return 17;
    // A full copy, with addresses, subscriptions and statistics. It is finished before push_back,
    // which may move the vector and leave p dangling.
    Profile c = *p;
    c.name = new_name;
    // Makes the copy an ordinary profile that can be renamed, removed and subscribed.
    c.duv = false;
    st().profiles.push_back(c);
    return 0;
}
// The buffer is both cursor and result and must hold 32 bytes. Unlike find, the walk compares
// names exactly, so pass the returned name back unaltered.
int ch_mgr_get_profile_name(char *cursor) {
    record("ch_mgr_get_profile_name", cursor);
    Locked l;
    const std::string c = cursor;
    return walk(
        st().profiles, [&] { return c.empty(); },
        [&](const Profile &p) { return p.name == c; },
        [&](const Profile &p) {
            std::strncpy(cursor, p.name.c_str(), 31);
            cursor[31] = '\0';
        });
}

// Generates a getter; the cast lets the bool duv go out as a uint8_t. An unknown profile answers
// 18 and leaves the output untouched.
#define WOB_PROFILE_GET(fn, T, member)              \
    int fn(const char *name, T *out) {              \
        record(#fn, name);                          \
        Locked l;                                   \
        Profile *p = find(name);                    \
        if (p == nullptr) return 18;                \
        *out = static_cast<T>(p->member);           \
        return 0;                                   \
    }
// Generates a setter, which answers 4 without writing when the value is already set.
#define WOB_PROFILE_SET(fn, T, member)              \
    int fn(const char *name, T v) {                 \
        record(#fn, name, v);                       \
        Locked l;                                   \
        Profile *p = find(name);                    \
        if (p == nullptr) return 18;                \
        if (p->member == v) return 4;               \
        p->member = v;                              \
        return 0;                                   \
    }
// Generates a function that restores one member from a fresh Profile, for the built-in profile as
// well. It answers 0 even when the value was the default already.
#define WOB_PROFILE_DEFAULT(fn, member)             \
    int fn(const char *name) {                      \
        record(#fn, name);                          \
        Locked l;                                   \
        Profile *p = find(name);                    \
        if (p == nullptr) return 18;                \
        p->member = Profile{}.member;               \
        return 0;                                   \
    }
WOB_PROFILE_GET(ch_mgr_get_profile_status, uint8_t, enabled)
WOB_PROFILE_GET(ch_mgr_is_profile_duv, uint8_t, duv)
WOB_PROFILE_GET(ch_mgr_get_profile_anonymous, uint8_t, anonymous)
WOB_PROFILE_GET(ch_mgr_get_profile_report_data, uint16_t, report_data)
WOB_PROFILE_GET(ch_mgr_get_profile_msg_format, uint32_t, format)
WOB_PROFILE_GET(ch_mgr_get_profile_msg_size_limit, uint32_t, size_limit)
WOB_PROFILE_GET(ch_mgr_get_profile_transport_method, uint16_t, transport)
WOB_PROFILE_SET(ch_mgr_set_profile_status, uint8_t, enabled)
WOB_PROFILE_SET(ch_mgr_set_profile_anonymous, uint8_t, anonymous)
WOB_PROFILE_SET(ch_mgr_set_profile_report_data, uint16_t, report_data)
WOB_PROFILE_SET(ch_mgr_set_profile_msg_format, uint32_t, format)
WOB_PROFILE_SET(ch_mgr_set_profile_msg_size_limit, uint32_t, size_limit)
WOB_PROFILE_SET(ch_mgr_set_profile_transport_method, uint16_t, transport)
WOB_PROFILE_DEFAULT(ch_mgr_set_default_profile_status, enabled)
WOB_PROFILE_DEFAULT(ch_mgr_set_default_profile_anonymous, anonymous)
WOB_PROFILE_DEFAULT(ch_mgr_set_default_profile_report_data, report_data)
WOB_PROFILE_DEFAULT(ch_mgr_set_default_profile_msg_format, format)
WOB_PROFILE_DEFAULT(ch_mgr_set_default_profile_msg_size_limit, size_limit)
WOB_PROFILE_DEFAULT(ch_mgr_set_default_profile_transport_method, transport)
WOB_PROFILE_DEFAULT(ch_mgr_set_default_profile_subscribe_event, subs)
#undef WOB_PROFILE_GET
#undef WOB_PROFILE_SET
#undef WOB_PROFILE_DEFAULT

int ch_mgr_set_default_profile(const char *name) {
    record("ch_mgr_set_default_profile", name);
    Locked l;
    // Rebuilds the profile from its defaults and keeps only the name, so subscriptions and
    // statistics are emptied too. The built-in profile gets its method 2 and preset address back;
    // others end up without addresses.
    auto reset = [](Profile &p) {
        Profile fresh = p.duv ? make_duv() : Profile{};
        fresh.name = p.name;
        p = fresh;
    };
    if (name != nullptr && std::strcmp(name, "all") == 0) {
        for (auto &p : st().profiles) reset(p);
        return 0;
    }
    Profile *p = find(name);
    if (p == nullptr) return 18;
    reset(*p);
    return 0;
}
int ch_mgr_get_profile_addr(const char *name, uint16_t method, char *cursor) {
    record("ch_mgr_get_profile_addr", name, method, cursor);
    Locked l;
    Profile *p = find(name);
    if (p == nullptr) return 18;
    if (method != 1 && method != 2) return 23;
    // An empty cursor asks for the first address. The buffer must hold 201 bytes, since the
    // terminator may be written at index 200.
    const std::string c = cursor;
    return walk(
        p->addrs[method - 1], [&] { return c.empty(); },
        [&](const std::string &a) { return a == c; },
        [&](const std::string &a) {
            std::strncpy(cursor, a.c_str(), 200);
            cursor[200] = '\0';
        });
}
int ch_mgr_set_profile_addr(const char *name, uint8_t set, uint16_t method, const char *addr) {
    record("ch_mgr_set_profile_addr", name, set, method, addr);
    Locked l;
    Profile *p = find(name);
    if (p == nullptr) return 18;
    if (method != 1 && method != 2) return 23;
    if (addr == nullptr) return 26;
    auto &list = p->addrs[method - 1];
    if (set) {
        if (std::find(list.begin(), list.end(), addr) != list.end()) return 4;
        // Cut to 200 characters, the longest address that ch_mgr_get_profile_addr can hand back.
        list.push_back(std::string(addr).substr(0, 200));
        return 0;
    }
    // Only reached when removing. Clearing answers 0 even if the list was empty, whereas a single
    // unknown address answers 5.
    if (std::strcmp(addr, "all") == 0) {
        list.clear();
        return 0;
    }
    const auto it = std::find(list.begin(), list.end(), addr);
    if (it == list.end()) return 5;
    list.erase(it);
    return 0;
}
int ch_mgr_set_default_profile_addr(const char *name, uint16_t method) {
    record("ch_mgr_set_default_profile_addr", name, method);
    Locked l;
    Profile *p = find(name);
    if (p == nullptr) return 18;
    if (method != 1 && method != 2) return 23;
    // Resets the list of this one method. For the built-in profile method 2 returns to the preset
    // address and method 1 becomes empty; for others either list becomes empty.
    p->addrs[method - 1] = (p->duv ? make_duv() : Profile{}).addrs[method - 1];
    return 0;
}
int ch_mgr_get_profile_subscribe_event(const char *name, ch_event_spec *cursor) {
    record("ch_mgr_get_profile_subscribe_event", name, cursor->event_type);
    Locked l;
    Profile *p = find(name);
    if (p == nullptr) return 18;
    const ch_event_spec c = *cursor;
    return walk(
        p->subs, [&] { return c.event_type[0] == '\0'; },
        [&](const ch_event_spec &s) { return std::memcmp(&s, &c, sizeof s) == 0; },
        [&](const ch_event_spec &s) { *cursor = s; });
}
int ch_mgr_set_profile_subscribe_event(const char *name, uint8_t set, ch_event_spec *spec) {
    record("ch_mgr_set_profile_subscribe_event", name, set, spec->event_type);
    Locked l;
    Profile *p = find(name);
    if (p == nullptr) return 18;
    // The built-in profile refuses both adding and removing, before the spec is compared.
    if (p->duv) return 21;
    auto &subs = p->subs;
    const auto it = std::find_if(subs.begin(), subs.end(), [&](const ch_event_spec &s) {
        return std::memcmp(&s, spec, sizeof s) == 0;
    });
    if (set) {
        if (it != subs.end()) return 4;
        subs.push_back(*spec);
        return 0;
    }
    if (it == subs.end()) return 5;
    subs.erase(it);
    return 0;
}

// Actions.
int ch_ondemand_test_profile(const char *message, const char *profile, uint16_t *reasons) {
    // The preset reasons are handed out whatever the result is, so a test can combine a failure
    // with its reasons.
    record("ch_ondemand_test_profile", message, profile);
    *reasons = st().test_reasons;
    return st().test_rc;
}
int ch_ondemand_send_event_msg(const char *type, const char *subtype, const char *location,
                               const char *profile) {
    record("ch_ondemand_send_event_msg", type, subtype, location, profile);
    return 0;
}
unsigned ch_request_backend_status(ch_backend_request *request, ch_backend_status *status) {
    // Logged before the request is altered, so the entry shows the name as the caller gave it,
    // possibly empty. The password is not logged.
    record("ch_request_backend_status", request->profile_name, request->account_id);
    // Writes into the caller's request: a missing name becomes the built-in profile's, and a
    // password that was given is overwritten. Both happen even when the preset result is a
    // failure.
    if (request->profile_name[0] == '\0') std::strcpy(request->profile_name, kDuvName);
    if (request->password[0] != '\0') std::strcpy(request->password, "scrambled");
    // On failure the status structure is left as the caller passed it.
    if (st().backend_rc != 0) return unsigned(st().backend_rc);
    *status = st().backend;
    return 0;
}

// The signature engine.
void ch_ds_init(void) { record("ch_ds_init"); }
bool ch_ds_is_default_config(void) { return true; }
int ch_ds_set_all_default(void) {
    record("ch_ds_set_all_default");
    return 0;
}
uint32_t ch_ds_get_env_var_cnt(void) { return static_cast<uint32_t>(st().ds.env.size()); }
int ch_ds_get_all_env_var(char **names, char **values, uint32_t *count) {
    record("ch_ds_get_all_env_var");
    *names = *values = nullptr;
    *count = 0;
    const auto &env = st().ds.env;
    // The preset list result matters only for an empty list here; with variables present the
    // answer is 0.
    if (env.empty()) return st().ds.list_rc;
    *names = static_cast<char *>(std::calloc(env.size(), 16));
    *values = static_cast<char *>(std::calloc(env.size(), 128));
    // Both blocks are flat arrays with fixed strides of 16 and 128 bytes: variable 2 has its name
    // at offset 32 and its value at offset 256.
    for (size_t i = 0; i < env.size(); ++i) {
        std::memcpy(*names + i * 16, env[i].name, 16);
        std::memcpy(*values + i * 128, env[i].value, 128);
    }
    *count = static_cast<uint32_t>(env.size());
    return 0;
}
int ch_ds_set_env_var(bool set, const char *name, const char *value) {
    record("ch_ds_set_env_var", set, name, value);
    return 0;
}
int ch_ds_set_default_env_var(const char *name) {
    record("ch_ds_set_default_env_var", name);
    return 0;
}
void ch_ds_get_profile(char *out) {
    record("ch_ds_get_profile");
    std::strncpy(out, st().ds.profile.c_str(), 31);
    out[31] = '\0';
}
int ch_ds_set_profile(const char *name) {
    record("ch_ds_set_profile", name);
    return 0;
}
int ch_ds_set_default_profile(void) {
    record("ch_ds_set_default_profile");
    return 0;
}
bool ch_ds_get_global_status(void) {
    record("ch_ds_get_global_status");
    return st().ds.global_status;
}
int ch_ds_set_global_status(bool enabled) {
    record("ch_ds_set_global_status", enabled);
    return 0;
}
int ch_ds_set_default_global_status(void) {
    record("ch_ds_set_default_global_status");
    return 0;
}
// This and the other empty functions leave no log entry, so tests that compare the whole log
// aren't disturbed by them.
void ch_ds_on_mandatory_cfg_change(bool) {}
void ch_ds_on_profile_create(const struct ch_profile_ *) {}
void ch_ds_on_profile_remove(const struct ch_profile_ *) {}
void ch_ds_on_profile_status_change(const struct ch_profile_ *) {}
void ch_ds_apply_ds_file(const char *, const char *) {}
void ch_ds_apply_run_stats(const ds_run_stats_record_t *) {}
void ch_ds_apply_dnld_stats(const ds_dnld_stats_record_t *) {}
void ch_ds_apply_ds_failure(const ds_failure_record_t *) {}
void ch_ds_apply_prompt_var(const char *, const ds_prompt_value_t *) {}
void ch_ds_handle_event(ch_em_event_cb_info *) {}
char *ch_ds_get_nvconfig(void) { return nullptr; }
void ch_ds_parse_nvconfig(const char *) {}
int ch_ds_load_file(const char *) { return 0; }
int ch_ds_get_all_base_info(ds_base_info_t **array, uint32_t *count) {
    record("ch_ds_get_all_base_info");
    const auto &v = st().ds.base;
    // Unlike in ch_ds_get_all_env_var, a preset failure wins even when entries exist, and it
    // returns before the outputs are touched.
    if (st().ds.list_rc != 0) return st().ds.list_rc;
    return copy_list(v.data(), v.size(), sizeof v[0], reinterpret_cast<void **>(array), count);
}
int ch_ds_deinstall(const char *id) {
    record("ch_ds_deinstall", id);
    return 0;
}
int ch_ds_download(const char *id) {
    record("ch_ds_download", id);
    return 0;
}
void ch_ds_start_periodic_update(void) {}
int ch_ds_get_all_prompt_var(const char *id, ds_prompt_value_t **array, uint32_t *count) {
    record("ch_ds_get_all_prompt_var", id);
    const auto &v = st().ds.prompts;
    return copy_list(v.data(), v.size(), sizeof v[0], reinterpret_cast<void **>(array), count);
}
int ch_ds_set_prompt_var(const char *id, const ds_prompt_value_t *array, int32_t count) {
    // Logs the number of values and only the last one: with a count of 3 that is array[2].value. A
    // count of 0 logs an empty text without reading the array.
    record("ch_ds_set_prompt_var", id, count, count > 0 ? array[count - 1].value : "");
    return 0;
}
int ch_ds_verify_prompt_var(const char *id, ds_prompt_value_t *record_) {
    record("ch_ds_verify_prompt_var", id, record_->name, record_->value);
    // Only the variable named known exists. Other names answer 1027 and keep their message as it
    // was, while for known the message is cleared first, so success leaves it empty.
    if (std::strcmp(record_->name, "known") != 0) return 1027;
    std::memset(record_->message, 0, sizeof record_->message);
    // The value bad is the trigger for a rejected value, which gives a message and 1030; other
    // values pass.
    if (std::strcmp(record_->value, "bad") == 0) {
        std::strcpy(record_->message, "known must be 1-10");
        return 1030;
    }
    return 0;
}
int ch_ds_install_immediate(const char *id) {
    record("ch_ds_install_immediate", id);
    return st().ds.install_rc;
}
int ch_ds_get_failure(ds_failure_record_t **array, uint32_t *count) {
    record("ch_ds_get_failure");
    const auto &v = st().ds.failures;
    return copy_list(v.data(), v.size(), sizeof v[0], reinterpret_cast<void **>(array), count);
}
void ch_ds_clear_failure(void) { record("ch_ds_clear_failure"); }
void ch_ds_gsync_ds_failure(void) {}
int ch_ds_get_run_stats(ds_run_stats_record_t **array, uint32_t *count) {
    record("ch_ds_get_run_stats");
    const auto &v = st().ds.runs;
    return copy_list(v.data(), v.size(), sizeof v[0], reinterpret_cast<void **>(array), count);
}
void ch_ds_clear_run_stats(void) { record("ch_ds_clear_run_stats"); }
int ch_ds_get_dnld_stats(ds_dnld_stats_record_t **array, uint32_t *count) {
    record("ch_ds_get_dnld_stats");
    const auto &v = st().ds.dnld;
    return copy_list(v.data(), v.size(), sizeof v[0], reinterpret_cast<void **>(array), count);
}
void ch_ds_clear_dnld_stats(void) { record("ch_ds_clear_dnld_stats"); }
void ch_ds_gsync_dnld_stats(void) {}
void ch_ds_gsync_all_ds_info(void) {}
void ch_ds_show_failure(char **out) { *out = nullptr; }
void ch_ds_show_global(char **out) { *out = nullptr; }
void ch_ds_show_statistics(char **out) { *out = nullptr; }
void ch_ds_show_dnld_stats(char **out) { *out = nullptr; }
int ch_ds_show_content(char **out, const char *id, int kind) {
    record("ch_ds_show_content", id, kind);
    *out = nullptr;
    // Kinds 0 to 6 are accepted and give the same preset content; others answer 1 with a null
    // output. On success the caller owns the strdup copy, and a failed copy answers 2.
    if (kind < 0 || kind > 6) return 1;
    *out = strdup(st().ds.content.c_str());
    return *out != nullptr ? 0 : 2;
}

}  // extern "C"
