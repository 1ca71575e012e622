// How a notification case runs: in a child with the platform layer's HTTP(S)
// started against its own root (the loopback servers' CA trusted), a fresh
// configuration record and database lock, the doubles emptied, and pauses
// scaled to 0 unless the case keeps them.
#pragma once

#include <wob/ch_db.h>
#include <wob/ch_stats.h>

#include <gtest/gtest.h>
#include <qel/qel_ppm.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "http_case.h"
#include "notify_peers.h"
#include "trace_capture.h"

namespace wob::test {

// A URL nothing listens on: every POST to it fails at once.
inline std::string dead_url() { return "http://127.0.0.1:1/"; }

inline void run_notify_case(const std::function<void()> &body, int pause_percent = 0) {
    wob::pf::test::run_http_case([&](const wob::pf::test::LayerDirs &) {
        ASSERT_EQ(ch_mgr_init(), 0);
        ch_init_database();
        NotifyPeers::reset();
        ASSERT_EQ(qel_ppm_set_integer("wob.notify.pause.percent", pause_percent), 0);
        name_time_zone();
        body();
    });
}

// Under the database lock, on the real configuration record.
template <typename F>
void with_config(F &&f) {
    ch_database_lock();
    f(*ch_get_database());
    ch_database_unlock();
}

inline void add_mail_server(const std::string &name, uint32_t priority) {
    ch_mail_server s{};
    std::strncpy(s.name, name.c_str(), sizeof s.name - 1);
    s.priority = priority;
    with_config([&](ch_config_record &) { ASSERT_EQ(ch_set_mail_server(&s, 1), 0); });
}

// (transport, kind, count) of each statistics update, in order.
struct Move {
    int transport, kind;
    uint32_t count;
    bool operator==(const Move &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const Move &m) {
    return os << "{t" << m.transport << " k" << m.kind << " n" << m.count << "}";
}
inline std::vector<Move> moves() {
    std::vector<Move> out;
    for (const StatsCall &c : NotifyPeers::stats()) out.push_back({c.key.transport_method, c.kind, c.count});
    return out;
}

inline int count_of(const std::vector<std::string> &lines, const std::string &prefix) {
    int n = 0;
    for (const auto &l : lines)
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace wob::test
