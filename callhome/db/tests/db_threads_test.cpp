// Several threads through the database as the service runs them: clients
// changing profiles, subscriptions and the mandatory settings, senders
// counting statistics, the event manager's callbacks resolving ids, and the
// signature engine taking its mutex inside the database lock. Run under
// ThreadSanitizer it must show no race and no lock-order inversion.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/active_event.h"
#include "db_fixture.h"

namespace {

using namespace wob::test;

struct Locked {
    Locked() { ch_database_lock(); }
    ~Locked() { ch_database_unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

constexpr int kRounds = 300;

void client(unsigned seed) {
    std::mt19937 rng(seed);
    const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const std::string names[] = {"a" + std::to_string(seed), "b" + std::to_string(seed), "shared"};
    const ch_event_spec specs[] = {make_spec("crash", "system crash", 1, 2),
                                   make_spec("syslog", "", 2, 3, "LINK.*"),
                                   make_spec("inventory", "delta", 1, 1)};
    for (int i = 0; i < kRounds; ++i) {
        Locked lock;
        const std::string &name = names[pick(3)];
        ch_profile *p = ch_get_profile(name.c_str());
        switch (pick(8)) {
        case 0:
            ch_add_profile(name.c_str());
            break;
        case 1:
            ch_rm_profile(p);
            break;
        case 2:
            ch_copy_profile(name.c_str(), names[pick(3)].c_str());
            break;
        case 3:
            ch_rename_profile(name.c_str(), names[pick(3)].c_str());
            break;
        case 4:
            if (p != nullptr) ch_set_profile_subscribe_event(p, pick(3) != 0, &specs[pick(3)]);
            break;
        case 5:
            if (p != nullptr) ch_set_profile_status(p, static_cast<uint8_t>(pick(2)));
            break;
        case 6:
            ch_set_service_status(static_cast<uint8_t>(pick(2)));
            break;
        case 7:
            ch_set_contact_email(pick(2) != 0 ? "ops@example.net" : "");
            break;
        }
    }
}

void sender() {
    const char *names[] = {"shared", "", kBuiltin};
    for (int i = 0; i < kRounds; ++i) {
        ch_send_info info;
        std::memset(&info, 0, sizeof info);
        std::strcpy(info.profile_name, names[i % 3]);
        std::strcpy(info.stats_key.event_type, "crash");
        info.stats_key.transport_method = 2;
        Locked lock;
        ch_db_update_stats(&info, 1, i % 4);
    }
}

// A matched event's callback: the id comes from the event manager, the
// entry is found again under the database lock.
void callback(std::vector<std::string> &faults) {
    for (int i = 0; i < kRounds; ++i) {
        const auto regs = wob::doubles::em_registrations();
        Locked lock;
        for (const auto &r : regs) {
            ch_profile_event *e = ch_get_profile_event_from_eid(r.id);
            if (e != nullptr && e->event_id != r.id) faults.push_back("entry of id " + std::to_string(r.id));
        }
    }
}

// The engine's own paths: database lock, then its mutex, then the event
// manager's.
void engine() {
    for (int i = 0; i < kRounds; ++i) {
        Locked lock;
        std::lock_guard engine_lock(wob::doubles::ds_mutex());
        (void)wob::doubles::em_registrations();
    }
}

using DbThreads = DbTest;

TEST_F(DbThreads, MixedWorkKeepsEveryRegistrationTraceable) {
    ch_database_unlock();  // the threads take it themselves
    std::vector<std::string> faults;
    {
        std::vector<std::thread> threads;
        threads.emplace_back(client, 1u);
        threads.emplace_back(client, 2u);
        threads.emplace_back(sender);
        threads.emplace_back(callback, std::ref(faults));
        threads.emplace_back(engine);
        for (auto &t : threads) t.join();
    }
    ch_database_lock();
    EXPECT_TRUE(faults.empty()) << faults.front();
    // Whatever the interleaving, every registration leads to a live entry.
    for (const auto &r : wob::doubles::em_registrations()) {
        ch_profile_event *e = ch_get_profile_event_from_eid(r.id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->event_id, r.id);
        EXPECT_EQ(ch_get_profile(e->subscriber_name), e->profile);
    }
}

}  // namespace
