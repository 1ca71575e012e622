// The scriptable interface shims: plain functions in the registry's slots,
// each finding its TestIfShim by the shim index it is called for.
#include "test_if_shim.h"

#include <cstring>

namespace qel::nettest {
namespace {

// Stands in for an interface shim whose answers a test sets beforehand and whose calls it reads
// back afterwards. The registry's slots are plain functions, so each static function finds its
// object through this table, by the shim index in the bind record or in its arguments. Scripted
// data, bindings and call logs are kept under mu_. A worker thread with its own lock, work_mu_,
// runs posted functions in order, among them the bind statuses that are reported later.
// Construction fills the slots; register_shim must follow before the service knows the shim.
std::atomic<TestIfShim *> g_shims[QEL_IF_MAX_SHIMS];

// Compares ids and filter by address, not by content. s_deregister_events uses this to see whether
// the caller's record is still as it was registered.
bool same_record(const qel_if_shim_event_reg &a, const qel_if_shim_event_reg &b) {
    return a.reg_handle == b.reg_handle && a.creation == b.creation && a.deletion == b.deletion &&
           a.num_ids == b.num_ids && a.ids == b.ids && a.filter == b.filter && a.client_ctx == b.client_ctx;
}

}  // namespace

// The worker starts in the initialiser list, before the body has run, so the members that
// run_thread uses must be declared ahead of thread_.
TestIfShim::TestIfShim(uint32_t index, Options options)
    : index_(index), name_(std::move(options.name)), thread_([this] { run_thread(); }) {
    qel_if_shim_registration_init(&reg_);
    reg_.index = index;
    reg_.flags = options.flags;
    // Points into name_, which must not change while reg_ is in use.
    reg_.name = name_.c_str();
    reg_.ops.bind = s_bind;
    reg_.ops.unbind = s_unbind;
    reg_.ops.get_attr = s_get_attr;
    reg_.ops.register_events = s_register_events;
    reg_.ops.deregister_events = s_deregister_events;
    // Slots that the options leave out keep what qel_if_shim_registration_init put there.
    if (options.bulk_get_attr) reg_.ops.bulk_get_attr = s_bulk_get_attr;
    if (options.get_handle_by_name) reg_.ops.get_handle_by_name = s_get_handle;
    if (options.hdl_to_native) reg_.ops.hdl_to_native = s_hdl_to_native;
    if (options.has_property) reg_.ops.has_property = s_has_property;
    if (options.bulk_has_property) reg_.ops.bulk_has_property = s_bulk_has_property;
    if (options.bulk_get_handle) reg_.ops.bulk_get_handle = s_bulk_get_handle;
    if (options.attr_redirect) reg_.ops.attr_redirect = s_redirect;
    if (options.mac_filters) {
        reg_.ops.add_mac_filter = s_add_mac;
        reg_.ops.remove_mac_filter = s_remove_mac;
        reg_.ops.remove_all_mac_filters = s_remove_all_mac;
    }
    if (options.lookups) {
        reg_.ops.lookup_by_id = s_lookup_by_id;
        reg_.ops.bd_from_name = s_bd_from_name;
    }
    if (options.bd_iterator) {
        reg_.ops.bd_iter_start = s_bd_start;
        reg_.ops.bd_iter_next = s_bd_next;
        reg_.ops.bd_iter_end = s_bd_end;
    }
    // Comes after the slots are filled. A shim with an index past the table can be built, but at()
    // does not find it. A second shim with the same index takes the slot over from the first.
    if (index < QEL_IF_MAX_SHIMS) g_shims[index].store(this);
}

TestIfShim::~TestIfShim() {
    // Comes first, while the table entry and the worker are still there, so calls made during
    // deregistration still reach this object.
    if (registered_) qel_if_shim_deregister(index_);
    {
        std::lock_guard lock(work_mu_);
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep.
        stop_ = true;
        work_cv_.notify_all();
    }
    // Functions still in the queue are run before the worker ends.
    thread_.join();
    if (index_ < QEL_IF_MAX_SHIMS) {
        TestIfShim *self = this;
        // Clears the slot just if it still holds this object. If shims A and B were both built for
        // index 3, destroying A leaves B in place.
        g_shims[index_].compare_exchange_strong(self, nullptr);
    }
}

// registered_ follows successful calls alone, so the destructor deregisters exactly when a
// registration is still standing.
cerrno TestIfShim::register_shim() {
    const cerrno rc = qel_if_shim_register(&reg_);
    if (rc == 0) registered_ = true;
    return rc;
}

cerrno TestIfShim::deregister() {
    // After a failure registered_ stays true, and the destructor tries again.
    const cerrno rc = qel_if_shim_deregister(index_);
    if (rc == 0) registered_ = false;
    return rc;
}

// Copies the bytes, so the caller's buffer may go away. A second call for the same interface and
// attribute replaces the value.
void TestIfShim::set_attr(uint64_t ifh, qel_if_attr attr, const void *bytes, size_t len) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    std::lock_guard lock(mu_);
    attrs_[{ifh, attr}] = std::vector<uint8_t>(p, p + len);
}

// A property counts as present when its pair is in the set; no separate "no" is stored.
void TestIfShim::set_property(uint64_t ifh, qel_if_property prop, bool yes) {
    std::lock_guard lock(mu_);
    if (yes)
        properties_.insert({ifh, prop});
    else
        properties_.erase({ifh, prop});
}

void TestIfShim::set_name(const std::string &name, uint64_t ifh) {
    std::lock_guard lock(mu_);
    names_[name] = ifh;
}

// fn runs on the worker thread, after those posted before it and one at a time.
void TestIfShim::post(std::function<void()> fn) {
    std::lock_guard lock(work_mu_);
    work_.push_back(std::move(fn));
    // The worker and flush wait on the same condition variable, so waking a single waiter could
    // wake the wrong one.
    work_cv_.notify_all();
}

void TestIfShim::flush() {
    std::unique_lock lock(work_mu_);
    // An empty queue is not enough, since a function leaves the queue before it runs. Must not be
    // called from a posted function: busy_ would stay true and the wait would not end.
    work_cv_.wait(lock, [this] { return work_.empty() && !busy_; });
}

void TestIfShim::report_status_later(uint32_t app_handle, uint32_t status, uint32_t detail, uint8_t flag) {
    // The values are captured by copy, because the lambda runs after this call may have returned.
    post([=] {
        qel_if_shim_bind_status s;
        qel_if_shim_bind_status_init(&s);
        s.app_handle = app_handle;
        s.status = status;
        s.detail = detail;
        s.flag = flag;
        qel_if_shim_report_bind_status(&s);
    });
}

void TestIfShim::run_thread() {
    std::unique_lock lock(work_mu_);
    for (;;) {
        work_cv_.wait(lock, [this] { return stop_ || !work_.empty(); });
        // With stop_ set but work left, the loop goes on; the thread ends once the queue is empty.
        if (work_.empty()) return;
        std::function<void()> fn = std::move(work_.front());
        work_.pop_front();
        // Set before the lock is released, so flush does not see an empty queue and an idle worker
        // while fn is about to run.
        busy_ = true;
        // Without the lock held, fn may itself call post.
        lock.unlock();
        fn();
        lock.lock();
        busy_ = false;
        work_cv_.notify_all();
    }
}

std::vector<qel_if_shim_bind_info> TestIfShim::bound() {
    std::lock_guard lock(mu_);
    std::vector<qel_if_shim_bind_info> out;
    // Copies the records as they are now; later changes by the service do not show in the result.
    for (const auto &[handle, info] : bound_) out.push_back(*info);
    return out;
}

// Returns the service's own record, not a copy, or null when the handle is not bound.
qel_if_shim_bind_info *TestIfShim::native_of(uint32_t app_handle) {
    std::lock_guard lock(mu_);
    const auto it = bound_.find(app_handle);
    return it != bound_.end() ? it->second : nullptr;
}

std::vector<TestIfShim::EventRecord> TestIfShim::event_records() {
    std::lock_guard lock(mu_);
    std::vector<EventRecord> out;
    for (const auto &[p, r] : events_) out.push_back(r);
    return out;
}

TestIfShim *TestIfShim::at(uint32_t index) { return index < QEL_IF_MAX_SHIMS ? g_shims[index].load() : nullptr; }

// Counts refused binds too. A binding is kept when the scripted answer is 0 or QEL_ASYNC_PENDING;
// any other answer is returned with nothing stored.
cerrno TestIfShim::s_bind(qel_if_shim_bind_info *info) {
    TestIfShim *s = at(info->shim_index);
    ++s->binds_;
    const cerrno rc = s->bind_answer_.load();
    if (rc != 0 && rc != QEL_ASYNC_PENDING) return rc;
    {
        std::lock_guard lock(s->mu_);
        // Keeps the pointer itself, which s_unbind later compares with the one it is given.
        s->bound_[info->app_handle] = info;
    }
    // Posted after the binding is stored, so whoever reacts to the report finds it in bound().
    if (rc == QEL_ASYNC_PENDING) s->report_status_later(info->app_handle, QEL_IF_BIND_STATUS_UP);
    return rc;
}

cerrno TestIfShim::s_unbind(qel_if_shim_bind_info *nh) {
    TestIfShim *s = at(nh->shim_index);
    ++s->unbinds_;
    std::lock_guard lock(s->mu_);
    const auto it = s->bound_.find(nh->app_handle);
    // The handle must be bound and the record must be the very one from s_bind. Otherwise it
    // counts as a breach and the stored binding stays.
    if (it == s->bound_.end() || it->second != nh) {
        ++s->breaches_;
        return QEL_IF_ERR_INVALID;
    }
    s->bound_.erase(it);
    return 0;
}

// Serves both the single and the bulk read. Each call is logged, also when the attribute was never
// set and the answer is QEL_NO_HANDLER.
cerrno TestIfShim::get_attr(uint64_t ifh, qel_if_attr attr, qel_if_attr_value *value) {
    ++attr_reads_;
    std::lock_guard lock(mu_);
    AttrCall call{ifh, attr, value->value_len, {}};
    // Saves what the caller had put in the buffer before the answer overwrites it, cut to the size
    // of the log's field.
    std::memcpy(call.given, value->value, std::min<size_t>(value->value_len, sizeof call.given));
    attr_calls_.push_back(call);
    const auto it = attrs_.find({ifh, attr});
    if (it == attrs_.end()) return QEL_NO_HANDLER;
    // Copies the shorter of the two lengths and leaves value_len alone. A stored value of 4 bytes
    // read into 8 changes the first four, and the others stay as given.
    std::memcpy(value->value, it->second.data(), std::min<size_t>(value->value_len, it->second.size()));
    return 0;
}

cerrno TestIfShim::s_get_attr(qel_if_shim_bind_info *nh, uint64_t ifh, qel_if_attr attr, qel_if_attr_value *value) {
    return at(nh->shim_index)->get_attr(ifh, attr, value);
}

cerrno TestIfShim::s_bulk_get_attr(qel_if_shim_bind_info *nh, const uint64_t *ifhs, qel_if_attr attr,
                                   qel_if_attr_value *values, cerrno *results, uint32_t count) {
    TestIfShim *s = at(nh->shim_index);
    ++s->bulk_reads_;
    // A bulk read of three handles adds one to bulk_reads_ and three to attr_reads_. Failures show
    // in results, while the call itself returns 0.
    for (uint32_t i = 0; i < count; ++i) results[i] = s->get_attr(ifhs[i], attr, &values[i]);
    return 0;
}

cerrno TestIfShim::s_register_events(qel_if_shim_bind_info *nh, qel_if_shim_event_reg *reg) {
    TestIfShim *s = at(nh->shim_index);
    const cerrno rc = s->register_events_answer_.load();
    // A scripted refusal returns before anything is counted or stored.
    if (rc != 0) return rc;
    ++s->event_regs_made_;
    // Copies the record and also the ids and filter it points to, so event_records() can show them
    // after the caller's arrays are gone. ids must hold num_ids entries and filter must not be
    // null.
    EventRecord r{*reg, std::vector<uint32_t>(reg->ids, reg->ids + reg->num_ids), *reg->filter};
    std::lock_guard lock(s->mu_);
    // Filed under the record's address, so the caller has to deregister with the same object.
    s->events_[reg] = std::move(r);
    return 0;
}

cerrno TestIfShim::s_deregister_events(qel_if_shim_bind_info *nh, qel_if_shim_event_reg *reg) {
    TestIfShim *s = at(nh->shim_index);
    ++s->event_regs_ended_;
    std::lock_guard lock(s->mu_);
    const auto it = s->events_.find(reg);
    // The record must be known by address and its fields unchanged since registration; anything
    // else is a breach. event_regs_ended_ has gone up by then in either case.
    if (it == s->events_.end() || !same_record(it->second.rec, *reg)) {
        ++s->breaches_;
        return QEL_IF_ERR_INVALID;
    }
    s->events_.erase(it);
    return 0;
}

cerrno TestIfShim::s_get_handle(qel_if_shim_bind_info *nh, const char *name, uint64_t *ifh) {
    TestIfShim *s = at(nh->shim_index);
    std::lock_guard lock(s->mu_);
    const auto it = s->names_.find(name);
    if (it == s->names_.end()) return QEL_IF_ERR_NOT_FOUND;
    *ifh = it->second;
    return 0;
}

cerrno TestIfShim::s_hdl_to_native(uint64_t ifh, void *out, uint32_t shim_index) {
    if (at(shim_index) == nullptr) return QEL_IF_ERR_INVALID;
    // Clears the top three bits and keeps the lower 61: 0x6000000000000005 becomes 5.
    const uint64_t local = ifh & ((uint64_t{1} << 61) - 1);
    // out must have room for eight bytes; copying bytewise asks for no alignment.
    std::memcpy(out, &local, sizeof local);
    return 0;
}

cerrno TestIfShim::property(uint64_t ifh, qel_if_property prop, uint8_t *answer) {
    ++property_tests_;
    const cerrno rc = property_answer_.load();
    // A scripted error comes before the lookup and leaves the answer unwritten.
    if (rc != 0) return rc;
    std::lock_guard lock(mu_);
    *answer = properties_.count({ifh, prop}) != 0 ? 1 : 0;
    return 0;
}

cerrno TestIfShim::s_has_property(qel_if_shim_bind_info *nh, uint64_t ifh, qel_if_property prop, uint8_t *answer) {
    return at(nh->shim_index)->property(ifh, prop, answer);
}

cerrno TestIfShim::s_bulk_has_property(qel_if_shim_bind_info *nh, const uint64_t *ifhs, qel_if_property prop,
                                       uint8_t *answers, cerrno *results, uint32_t count) {
    TestIfShim *s = at(nh->shim_index);
    ++s->bulk_property_tests_;
    // If this shim has index 2, a handle of shim 3 gets QEL_IF_ERR_NOT_FOUND, its answer is left
    // unwritten and property_tests_ does not count it.
    for (uint32_t i = 0; i < count; ++i) {
        // This shim answers for its own interfaces; another's are not found.
        results[i] = QEL_IF_SHIM_OF(ifhs[i]) == s->index_ ? s->property(ifhs[i], prop, &answers[i])
                                                          : QEL_IF_ERR_NOT_FOUND;
    }
    return 0;
}

cerrno TestIfShim::s_bulk_get_handle(qel_if_shim_bind_info *nh, const char *const *names, uint64_t *ifhs,
                                     cerrno *results, uint32_t count) {
    // Each name is looked up by itself, so one unknown name does not stop the others; its handle
    // stays unwritten.
    for (uint32_t i = 0; i < count; ++i) results[i] = s_get_handle(nh, names[i], &ifhs[i]);
    return 0;
}

void TestIfShim::set_redirect(uint64_t ifh, qel_if_attr attr, uint32_t to) {
    std::lock_guard lock(mu_);
    redirect_to_[{ifh, attr}] = to;
}

// Iterators read this list at each step and hold no copy, so a change also affects those already
// started.
void TestIfShim::set_bridge_domains(std::vector<uint64_t> ids) {
    std::lock_guard lock(mu_);
    bds_ = std::move(ids);
}

std::vector<TestIfShim::AttrCall> TestIfShim::attr_calls() {
    std::lock_guard lock(mu_);
    return attr_calls_;
}

std::vector<TestIfShim::ObjectCall> TestIfShim::object_log() {
    std::lock_guard lock(mu_);
    return object_log_;
}

cerrno TestIfShim::s_redirect(qel_if_shim_bind_info *nh, const qel_if_attr_redirect *what, uint32_t *to) {
    TestIfShim *s = at(nh->shim_index);
    ++s->redirects_;
    const cerrno rc = s->redirect_answer_.load();
    if (rc != 0) return rc;
    std::lock_guard lock(s->mu_);
    // Without a redirect set for this interface and attribute, the answer is the shim's own index.
    const auto it = s->redirect_to_.find({what->if_handle, what->attr});
    *to = it != s->redirect_to_.end() ? it->second : s->index_;
    return 0;
}

// Logs the call first and then gives the scripted answer, so refused calls are in the log too. It
// takes mu_ itself, so callers must not hold it.
cerrno TestIfShim::log_object(ObjectCall call) {
    ++object_calls_;
    std::lock_guard lock(mu_);
    object_log_.push_back(std::move(call));
    return object_answer_.load();
}

cerrno TestIfShim::s_add_mac(qel_if_shim_bind_info *nh, uint64_t ifh, uint32_t value, void *) {
    return at(nh->shim_index)->log_object({"add_mac", ifh, value, {}});
}
cerrno TestIfShim::s_remove_mac(qel_if_shim_bind_info *nh, uint64_t ifh, uint32_t value, void *) {
    return at(nh->shim_index)->log_object({"remove_mac", ifh, value, {}});
}
cerrno TestIfShim::s_remove_all_mac(qel_if_shim_bind_info *nh, uint64_t ifh) {
    return at(nh->shim_index)->log_object({"remove_all_mac", ifh, 0, {}});
}
cerrno TestIfShim::s_lookup_by_id(qel_if_shim_bind_info *nh, uint64_t v1, uint32_t kind, uint64_t v2, uint64_t v3,
                                  uint64_t v4) {
    // The first value is logged in the handle's place and the other three in the list.
    return at(nh->shim_index)->log_object({"lookup_by_id", v1, kind, {v2, v3, v4}});
}
cerrno TestIfShim::s_bd_from_name(qel_if_shim_bind_info *nh, uint64_t v1, uint32_t kind, uint64_t v2, uint64_t v3,
                                  uint64_t v4) {
    return at(nh->shim_index)->log_object({"bd_from_name", v1, kind, {v2, v3, v4}});
}

namespace {
// The test shim's iterator: the service's two words, then its position.
struct TestBdIterator {
    // Must stay the first member, so that the iterator's address is also the address of the
    // service's part.
    qel_if_bd_iterator head;
    size_t next;
};
}  // namespace

cerrno TestIfShim::s_bd_start(qel_if_shim_bind_info *nh, uint32_t kind, void *, void **iterator) {
    TestIfShim *s = at(nh->shim_index);
    const cerrno rc = s->log_object({"bd_start", 0, kind, {}});
    // A refused start allocates nothing and leaves the iterator pointer unwritten, so there is
    // nothing to end.
    if (rc != 0) return rc;
    // Owned by the caller from here on, until s_bd_end deletes it.
    auto *it = new TestBdIterator{{nh->app_handle, QEL_IF_BD_NO_SHIM}, 0};
    *iterator = it;
    return 0;
}
cerrno TestIfShim::s_bd_next(qel_if_shim_bind_info *nh, uint32_t kind, void *iterator, void *out) {
    TestIfShim *s = at(nh->shim_index);
    // Logged before mu_ is taken, because log_object locks it too. Its answer is ignored, so a
    // scripted error affects the start and not the steps.
    s->log_object({"bd_next", 0, kind, {}});
    auto *it = static_cast<TestBdIterator *>(iterator);
    std::lock_guard lock(s->mu_);
    // With domains 7 and 9 the calls give 7, then 9, then QEL_IF_ERR_NOT_FOUND. The position stays
    // at the end, so further calls give the same unless the list grows.
    if (it->next >= s->bds_.size()) return QEL_IF_ERR_NOT_FOUND;
    const uint64_t id = s->bds_[it->next++];
    std::memcpy(out, &id, sizeof id);
    return 0;
}
cerrno TestIfShim::s_bd_end(qel_if_shim_bind_info *nh, uint32_t kind, void *iterator) {
    at(nh->shim_index)->log_object({"bd_end", 0, kind, {}});
    // Must be a pointer from s_bd_start, and is not to be used afterwards.
    delete static_cast<TestBdIterator *>(iterator);
    return 0;
}

}  // namespace qel::nettest
