// Scriptable interface shims for tests and benchmarks of the interface
// service. A TestIfShim fills one registry slot through the exported
// registration calls only, as an outside provider does: its bind answers 0,
// QEL_ASYNC_PENDING (and reports the status later from the shim's own
// thread) or a failure; it serves attributes and properties from tables the
// test fills; its optional slots are present or not; it counts its calls
// and keeps the bind information and event records it was given.
//
// At most one TestIfShim per slot at a time. Every operation may be called
// from any thread at once.
#pragma once

#include <qel/qel_if.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qel::nettest {

class TestIfShim {
public:
    struct Options {
        uint32_t flags = 0;
        std::string name = "test shim";
        // Optional slots.
        bool has_property = false;
        bool get_handle_by_name = false;
        bool bulk_get_attr = false;
        bool hdl_to_native = false;
        bool bulk_has_property = false;
        bool bulk_get_handle = false;
        bool attr_redirect = false;
        bool mac_filters = false;  // add, remove and remove-all
        bool lookups = false;      // lookup by id and bridge domain from name
        bool bd_iterator = false;  // start, next and end
    };

    explicit TestIfShim(uint32_t index) : TestIfShim(index, Options{}) {}
    TestIfShim(uint32_t index, Options options);
    // Deregisters (when registered) and ends the shim's thread.
    ~TestIfShim();
    TestIfShim(const TestIfShim &) = delete;
    TestIfShim &operator=(const TestIfShim &) = delete;

    // qel_if_shim_register / qel_if_shim_deregister of the shim's record.
    cerrno register_shim();
    cerrno deregister();
    // The record it registers (fill before register_shim to change it).
    qel_if_shim_registration &registration() { return reg_; }
    uint32_t index() const { return index_; }
    // An interface handle of this shim.
    uint64_t handle(uint64_t local) const { return (uint64_t{index_} << 61) | local; }

    // What bind answers: 0, QEL_ASYNC_PENDING (the shim then reports status
    // 0 from its thread) or a failure.
    void answer_bind(cerrno rc) { bind_answer_ = rc; }
    // What register_events answers.
    void answer_register_events(cerrno rc) { register_events_answer_ = rc; }

    // Attribute values: bytes served for (ifh, attr); absent: QEL_NO_HANDLER.
    void set_attr(uint64_t ifh, qel_if_attr attr, const void *bytes, size_t len);
    template <class T>
    void set_attr(uint64_t ifh, qel_if_attr attr, const T &value) {
        set_attr(ifh, attr, &value, sizeof value);
    }
    void set_property(uint64_t ifh, qel_if_property prop, bool yes);
    // Redirects (ifh, attr) to shim index to; answer_redirect makes every
    // redirect fail with rc instead.
    void set_redirect(uint64_t ifh, qel_if_attr attr, uint32_t to);
    void answer_redirect(cerrno rc) { redirect_answer_ = rc; }
    // What has_property answers instead of its table (0: the table).
    void answer_has_property(cerrno rc) { property_answer_ = rc; }
    // What the MAC filter, lookup and iterator-start operations answer.
    void answer_objects(cerrno rc) { object_answer_ = rc; }
    // Bridge-domain ids the iterator walks.
    void set_bridge_domains(std::vector<uint64_t> ids);
    // Names known to get_handle_by_name.
    void set_name(const std::string &name, uint64_t ifh);

    // Runs fn on the shim's own thread, after what was posted before.
    void post(std::function<void()> fn);
    // Returns once everything posted so far has run.
    void flush();
    // Reports a bind status for an application from the shim's thread.
    void report_status_later(uint32_t app_handle, uint32_t status, uint32_t detail = 0, uint8_t flag = 0);

    // Calls and what they were given.
    uint32_t binds() const { return binds_.load(); }
    uint32_t unbinds() const { return unbinds_.load(); }
    uint32_t attr_reads() const { return attr_reads_.load(); }
    uint32_t bulk_reads() const { return bulk_reads_.load(); }
    uint32_t property_tests() const { return property_tests_.load(); }
    uint32_t bulk_property_tests() const { return bulk_property_tests_.load(); }
    uint32_t redirects() const { return redirects_.load(); }
    uint32_t object_calls() const { return object_calls_.load(); }
    // Every attribute read: handle, id, the value's length and its first
    // bytes as handed in (a request the caller filled).
    struct AttrCall {
        uint64_t ifh;
        qel_if_attr attr;
        uint64_t len;
        uint8_t given[24];
    };
    std::vector<AttrCall> attr_calls();
    // MAC filter, lookup and iterator calls: name and arguments (for MAC
    // filters kind holds the value).
    struct ObjectCall {
        std::string op;
        uint64_t ifh_or_value = 0;
        uint32_t kind = 0;
        uint64_t v[3] = {};
    };
    std::vector<ObjectCall> object_log();
    uint32_t event_registrations() const { return event_regs_made_.load(); }
    uint32_t event_deregistrations() const { return event_regs_ended_.load(); }
    // Native handles of the applications bound now.
    std::vector<qel_if_shim_bind_info> bound();
    qel_if_shim_bind_info *native_of(uint32_t app_handle);
    // Copies of the event records registered now, with their ids.
    struct EventRecord {
        qel_if_shim_event_reg rec;
        std::vector<uint32_t> ids;
        qel_if_event_filter filter;
    };
    std::vector<EventRecord> event_records();
    // Calls that broke the service's contract (an unbind or deregistration
    // of something never given, a record changed between its registration
    // and deregistration).
    uint32_t contract_breaches() const { return breaches_.load(); }

private:
    static TestIfShim *at(uint32_t index);
    static cerrno s_bind(qel_if_shim_bind_info *info);
    static cerrno s_unbind(qel_if_shim_bind_info *nh);
    static cerrno s_get_attr(qel_if_shim_bind_info *nh, uint64_t ifh, qel_if_attr attr, qel_if_attr_value *value);
    static cerrno s_bulk_get_attr(qel_if_shim_bind_info *nh, const uint64_t *ifhs, qel_if_attr attr,
                                  qel_if_attr_value *values, cerrno *results, uint32_t count);
    static cerrno s_register_events(qel_if_shim_bind_info *nh, qel_if_shim_event_reg *reg);
    static cerrno s_deregister_events(qel_if_shim_bind_info *nh, qel_if_shim_event_reg *reg);
    static cerrno s_get_handle(qel_if_shim_bind_info *nh, const char *name, uint64_t *ifh);
    static cerrno s_hdl_to_native(uint64_t ifh, void *out, uint32_t shim_index);
    static cerrno s_has_property(qel_if_shim_bind_info *nh, uint64_t ifh, qel_if_property prop, uint8_t *answer);
    static cerrno s_bulk_has_property(qel_if_shim_bind_info *nh, const uint64_t *ifhs, qel_if_property prop,
                                      uint8_t *answers, cerrno *results, uint32_t count);
    static cerrno s_bulk_get_handle(qel_if_shim_bind_info *nh, const char *const *names, uint64_t *ifhs,
                                    cerrno *results, uint32_t count);
    static cerrno s_redirect(qel_if_shim_bind_info *nh, const qel_if_attr_redirect *what, uint32_t *to);
    static cerrno s_add_mac(qel_if_shim_bind_info *nh, uint64_t ifh, uint32_t value, void *arg);
    static cerrno s_remove_mac(qel_if_shim_bind_info *nh, uint64_t ifh, uint32_t value, void *arg);
    static cerrno s_remove_all_mac(qel_if_shim_bind_info *nh, uint64_t ifh);
    static cerrno s_lookup_by_id(qel_if_shim_bind_info *nh, uint64_t v1, uint32_t kind, uint64_t v2, uint64_t v3,
                                 uint64_t v4);
    static cerrno s_bd_from_name(qel_if_shim_bind_info *nh, uint64_t v1, uint32_t kind, uint64_t v2, uint64_t v3,
                                 uint64_t v4);
    static cerrno s_bd_start(qel_if_shim_bind_info *nh, uint32_t kind, void *filter, void **iterator);
    static cerrno s_bd_next(qel_if_shim_bind_info *nh, uint32_t kind, void *iterator, void *out);
    static cerrno s_bd_end(qel_if_shim_bind_info *nh, uint32_t kind, void *iterator);
    cerrno log_object(ObjectCall call);
    cerrno property(uint64_t ifh, qel_if_property prop, uint8_t *answer);

    cerrno get_attr(uint64_t ifh, qel_if_attr attr, qel_if_attr_value *value);
    void run_thread();

    const uint32_t index_;
    qel_if_shim_registration reg_{};
    std::string name_;
    bool registered_ = false;

    std::atomic<cerrno> bind_answer_{0};
    std::atomic<cerrno> register_events_answer_{0};
    std::atomic<uint32_t> binds_{0};
    std::atomic<uint32_t> unbinds_{0};
    std::atomic<uint32_t> attr_reads_{0};
    std::atomic<uint32_t> event_regs_made_{0};
    std::atomic<uint32_t> event_regs_ended_{0};
    std::atomic<uint32_t> breaches_{0};
    std::atomic<uint32_t> bulk_reads_{0};
    std::atomic<uint32_t> property_tests_{0};
    std::atomic<uint32_t> bulk_property_tests_{0};
    std::atomic<uint32_t> redirects_{0};
    std::atomic<uint32_t> object_calls_{0};
    std::atomic<cerrno> redirect_answer_{0};
    std::atomic<cerrno> property_answer_{0};
    std::atomic<cerrno> object_answer_{0};

    std::mutex mu_;  // guards the tables below
    std::map<std::pair<uint64_t, qel_if_attr>, std::vector<uint8_t>> attrs_;
    std::set<std::pair<uint64_t, qel_if_property>> properties_;
    std::map<std::string, uint64_t> names_;
    std::map<std::pair<uint64_t, qel_if_attr>, uint32_t> redirect_to_;
    std::vector<uint64_t> bds_;
    std::vector<AttrCall> attr_calls_;
    std::vector<ObjectCall> object_log_;
    std::map<uint32_t, qel_if_shim_bind_info *> bound_;
    std::map<const qel_if_shim_event_reg *, EventRecord> events_;

    // The shim's own thread and what was posted to it.
    std::mutex work_mu_;
    std::condition_variable work_cv_;
    std::deque<std::function<void()>> work_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qel::nettest
