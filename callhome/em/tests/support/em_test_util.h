// Helpers of the event-manager tests: specs and events, a started event
// manager (once per child process), waiting until what was published has
// been matched and its callbacks have ended, and thread names.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qel/qel_mgd_timer.h>
#include <wob/ch_em.h>
#include <wob/ch_string.h>

#include "db/event_group.h"
#include "dm_test_util.h"
#include "em/core.h"
#include "em/em_clock.h"
#include "em/lock.h"
#include "em/registry.h"
#include "subscribers.h"
#include "trace_capture.h"

namespace wob::test {

inline ch_event_spec spec(const char *type, const char *subtype, uint16_t kind = CH_SUBSCRIBED_NORMAL,
                          uint32_t severity = 0, const char *param = "", const char *expand = "") {
    ch_event_spec s;
    std::memset(&s, 0, sizeof s);
    safe_strncpy(s.event_type, type, sizeof s.event_type - 1);
    safe_strncpy(s.event_subtype, subtype, sizeof s.event_subtype - 1);
    s.event_subscribed_type = kind;
    s.event_severity = severity;
    safe_strncpy(s.event_param, param, sizeof s.event_param - 1);
    safe_strncpy(s.event_expand_part, expand, sizeof s.event_expand_part - 1);
    return s;
}

inline ch_event event(const char *type, const char *subtype, uint32_t severity = 1,
                      const char *description = "", const char *expand = "") {
    ch_event e;
    std::memset(&e, 0, sizeof e);
    safe_strncpy(e.type, type, sizeof e.type - 1);
    safe_strncpy(e.subtype, subtype, sizeof e.subtype - 1);
    e.severity = severity;
    safe_strncpy(e.description, description, sizeof e.description - 1);
    safe_strncpy(e.expand_part, expand, sizeof e.expand_part - 1);
    return e;
}

// Holds the event manager's clock half-way through a minute, so its own
// minute timer never pulses while a case sends pulses itself. Call before
// start_em.
inline void freeze_em_clock() {
    ch_em_clock_hook = [](timespec *now) {
        now->tv_sec = 1767614430;  // 2026-01-05 12:00:30 UTC
        now->tv_nsec = 0;
    };
}

// Starts the event manager of this (child) process and waits for its main
// thread; the double starts empty. The event manager reads the database's
// event groups, taken from the platform first.
inline void start_em() {
    name_time_zone();
    Subscribers::reset();
    ASSERT_EQ(ch_init_event(), 0);
    ASSERT_EQ(ch_init_em(), 0);
    ch_em_wait_for_init_done();
}

inline int32_t cb_count() {
    return ch_em_locked([] { return ch_em_event_cb_thread_cnt(); });
}

using qel::test::eventually;

// Returns once every event of this type published so far has been matched
// and every callback has ended: the dispatcher keeps one type's events in
// order, so a marker of the same type published now is matched after them.
inline void settle(const char *type) {
    static uint32_t marker_seq = 0;
    const std::string subtype = "~settle " + std::to_string(++marker_seq);
    const ch_event_spec s = spec(type, subtype.c_str());
    const uint32_t id = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "settle");
    ASSERT_NE(id, 0u);
    const ch_event e = event(type, subtype.c_str());
    // The type's dispatcher slot may be full (60) until its backlog drains.
    ASSERT_TRUE(eventually([&] { return ch_em_publish_event(&e) == 0; }));
    // Matched, even when its own callback was dropped at the limit.
    ASSERT_TRUE(eventually([&] {
        return ch_em_locked([&] {
            const ch_em_reg_entry *reg = ch_em_find_reg(id);
            return reg != nullptr && reg->last_hit.tv_sec != 0;
        });
    }));
    ASSERT_TRUE(eventually([] { return cb_count() == 0; }));
    ch_em_mgr_unreg_event(id);
}

// Deliveries other than settle markers.
inline std::vector<Delivery> deliveries() {
    std::vector<Delivery> out;
    for (Delivery &d : Subscribers::deliveries()) {
        if (!d.ctx.empty() && std::strncmp(d.ctx[0].event.subtype, "~settle", 7) == 0) continue;
        out.push_back(std::move(d));
    }
    return out;
}

// The ids each delivery names, in arrival order.
inline std::vector<uint32_t> delivered_ids() {
    std::vector<uint32_t> ids;
    for (const Delivery &d : deliveries())
        for (const ch_em_event_ctx_info &c : d.ctx) ids.push_back(c.event_id);
    return ids;
}

// This process's threads: (kernel id, name), the kernel keeping 15
// characters of a name.
inline std::vector<std::pair<pid_t, std::string>> threads() {
    std::vector<std::pair<pid_t, std::string>> out;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent *ent = readdir(dir)) {
        if (ent->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + ent->d_name + "/comm");
        std::string name;
        if (std::getline(in, name)) out.emplace_back(pid_t(std::stol(ent->d_name)), name);
    }
    closedir(dir);
    return out;
}

inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (auto &[tid, name] : threads()) names.push_back(name);
    return names;
}

inline size_t count_threads(const std::string &name) {
    size_t n = 0;
    for (const std::string &t : thread_names())
        if (t == name) ++n;
    return n;
}

// The kernel id of the thread "Call home EM main", 0 when there is none.
inline pid_t em_main_tid() {
    for (auto &[tid, name] : threads())
        if (name == "Call home EM ma") return tid;
    return 0;
}

// Holding the event-manager mutex: true once leaf was taken by its tree's
// walk on "Call home EM main" and that thread waits for a lock (the mutex,
// which the leaf's handler takes first).
inline bool em_expiry_waits_for_mutex(qel_mgd_timer *leaf) {
    const pid_t tid = em_main_tid();
    return tid != 0 && eventually([&] {
               return !qel_mgd_timer_leaf_running(leaf) && qel::test::blocked_on_futex(tid);
           });
}

// Returns once what "Call home EM main" is running has ended.
inline void em_main_settle() {
    qel::test::Latch pass;
    pass.open();
    ASSERT_TRUE(qel::test::block_with(ch_em_dm(), pass));
}

}  // namespace wob::test
