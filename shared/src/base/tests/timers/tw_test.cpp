#include <qel/qel_trace_admin.h>
#include <qel/qel_tw.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "test_support.h"
#include "trace_test_util.h"

namespace {

using qel::test::error_messages;
using qel::test::lines_of;
using qel::test::message_of;
using qel::test::ptr_text;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// ---- Helpers ----------------------------------------------------------------

// Empties the process's error buffer, before a check that reads it.
void clear_errors() { ASSERT_EQ(qel_dt_buffer_clear(qel::test::open_error_buffer()), 0); }

std::string invalid(const char *code, const char *name) {
    return std::string(code) + " invalid argument \"" + name + "\"";
}

struct WheelDeleter {
    void operator()(qel_tw *w) const { qel_tw_destroy_wheel(&w); }
};
using Wheel = std::unique_ptr<qel_tw, WheelDeleter>;

Wheel make_wheel(uint32_t granularity, uint32_t range, int mode = QEL_TW_MODE_CALLBACK,
                 uint8_t max_types = 0, qel_tw_handler handler = nullptr, uint8_t catch_up = 0) {
    qel_tw *w = nullptr;
    EXPECT_EQ(qel_tw_init_wheel(&w, granularity, range, max_types, mode, handler, catch_up), 0);
    return Wheel(w);
}

// Callback timers that note which of them fired, and at which tick.
struct Fired {
    std::vector<qel_tw_timer> timers;
    std::vector<std::pair<uint32_t, size_t>> log;  // (current tick, timer index)
    std::function<void(size_t)> on_fire;           // optional extra action

    explicit Fired(size_t n) : timers(n) {}
    size_t index(const qel_tw_timer *t) const { return size_t(t - timers.data()); }

    static void callback(qel_tw *w, qel_tw_timer *t, void *ctx) {
        auto *self = static_cast<Fired *>(ctx);
        const size_t i = self->index(t);
        self->log.emplace_back(w->current_tick, i);
        if (self->on_fire) self->on_fire(i);
    }
    int start(qel_tw *w, size_t i, uint32_t delay_ms) {
        return qel_tw_timer_start(w, &timers[i], delay_ms, callback, this);
    }
    // Ticks until timer i has fired (at most limit ticks); the number of ticks.
    uint64_t ticks_until_fired(qel_tw *w, size_t i, uint64_t limit) {
        const size_t seen = log.size();
        for (uint64_t n = 1; n <= limit; ++n) {
            qel_tw_tick(w);
            for (size_t k = seen; k < log.size(); ++k)
                if (log[k].second == i) return n;
        }
        return 0;
    }
};

// ---- Creation ---------------------------------------------------------------

struct Geometry {
    uint32_t granularity, range;
    int mode;
    uint8_t max_types;
    uint32_t slots, levels, type_mask;
};

void PrintTo(const Geometry &g, std::ostream *os) {
    *os << "g" << g.granularity << "_r" << g.range << "_m" << g.mode;
}

class TwGeometryTest : public ::testing::TestWithParam<Geometry> {};

TEST_P(TwGeometryTest, SizesLevelsAndTypeBits) {
    const Geometry &g = GetParam();
    Wheel w = make_wheel(g.granularity, g.range, g.mode, g.max_types);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->slots, g.slots);
    EXPECT_EQ(w->levels, g.levels);
    EXPECT_EQ(w->slot_mask, g.slots - 1);
    EXPECT_EQ(1u << w->bits_per_level, g.slots);
    EXPECT_EQ(w->granularity, g.granularity);
    EXPECT_EQ(1u << w->granularity_shift, g.granularity);
    EXPECT_EQ(w->type_width, w->granularity_shift);
    EXPECT_EQ(w->type_mask, g.type_mask);
    EXPECT_EQ(w->max_types, g.max_types);
    EXPECT_EQ(w->current_tick, 0u);
    EXPECT_EQ(w->tick_mask, 0xffffffffu);
    EXPECT_EQ(w->flags, QEL_TW_FLAG_INIT | (g.mode == QEL_TW_MODE_TYPED ? QEL_TW_FLAG_TYPED
                                                                        : QEL_TW_FLAG_CALLBACK));
    EXPECT_EQ(qel_tw_granularity(w.get()), g.granularity);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwGeometryTest,
    ::testing::Values(Geometry{16, 1000, QEL_TW_MODE_CALLBACK, 0, 64, 6, 0},   // n = 62
                      Geometry{16, 1024, QEL_TW_MODE_CALLBACK, 0, 128, 5, 0},  // n = 64
                      Geometry{1, 1, QEL_TW_MODE_CALLBACK, 0, 64, 6, 0},
                      Geometry{1, 63, QEL_TW_MODE_CALLBACK, 0, 64, 6, 0},
                      Geometry{1, 64, QEL_TW_MODE_CALLBACK, 0, 128, 5, 0},
                      Geometry{1, 255, QEL_TW_MODE_CALLBACK, 0, 256, 4, 0},
                      Geometry{1, 511, QEL_TW_MODE_CALLBACK, 0, 512, 4, 0},
                      Geometry{1, 1023, QEL_TW_MODE_CALLBACK, 0, 1024, 4, 0},
                      Geometry{1, 1024, QEL_TW_MODE_CALLBACK, 0, 2048, 3, 0},
                      Geometry{2, 0xffffffffu, QEL_TW_MODE_CALLBACK, 9, 2048, 3, 0},
                      Geometry{8, 100, QEL_TW_MODE_TYPED, 1, 64, 6, 7},
                      Geometry{8, 100, QEL_TW_MODE_TYPED, 8, 64, 6, 7},
                      Geometry{256, 256 * 300, QEL_TW_MODE_TYPED, 255, 512, 4, 255}));

TEST(TwCreate, CatchUpFlag) {
    Wheel w = make_wheel(4, 100, QEL_TW_MODE_CALLBACK, 0, nullptr, 7);
    EXPECT_EQ(w->flags, QEL_TW_FLAG_INIT | QEL_TW_FLAG_CALLBACK | QEL_TW_FLAG_CATCH_UP);
}

struct BadInit {
    const char *label;
    bool null_out, preset_out;
    uint32_t granularity, range;
    uint8_t max_types;
    int mode;
    const char *code, *name;
};

void PrintTo(const BadInit &b, std::ostream *os) { *os << b.label; }

class TwBadInitTest : public ::testing::TestWithParam<BadInit> {};

TEST_P(TwBadInitTest, RefusedWithOneRecord) {
    const BadInit &b = GetParam();
    clear_errors();
    qel_tw *preset = reinterpret_cast<qel_tw *>(0x1000);
    qel_tw *w = b.preset_out ? preset : nullptr;
    EXPECT_EQ(qel_tw_init_wheel(b.null_out ? nullptr : &w, b.granularity, b.range, b.max_types,
                                b.mode, nullptr, 0),
              22);
    EXPECT_EQ(w, b.preset_out ? preset : nullptr);
    EXPECT_EQ(error_messages(), std::vector<std::string>{invalid(b.code, b.name)});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwBadInitTest,
    ::testing::Values(
        BadInit{"null_out", true, false, 1, 10, 0, 0, "TW1", "wheel"},
        BadInit{"out_holds_wheel", false, true, 1, 10, 0, 0, "TW1", "wheel"},
        BadInit{"granularity_0", false, false, 0, 10, 0, 0, "TW2", "granularity"},
        BadInit{"granularity_above_range", false, false, 16, 15, 0, 0, "TW2", "granularity"},
        BadInit{"granularity_not_pow2", false, false, 12, 100, 0, 0, "TW2", "granularity"},
        BadInit{"typed_max_types_0", false, false, 8, 100, 0, 1, "TW3", "max_types"},
        BadInit{"typed_max_types_above_g", false, false, 8, 100, 9, 1, "TW3", "max_types"},
        BadInit{"mode_2", false, false, 8, 100, 1, 2, "TW4", "mode"},
        BadInit{"mode_negative", false, false, 8, 100, 1, -1, "TW4", "mode"}));

// ---- Against a reference model ----------------------------------------------

// The wheel, ticked by hand, against a multimap of absolute expiry ticks:
// random delays from random (and boundary-hugging) starting ticks, with
// restarts and stops between ticks. Every tick must fire exactly the timers
// the model holds for it, and the remaining time of a running timer must be
// the model's.
struct ModelCase {
    uint32_t granularity, range;
    int mode;
    uint32_t seed;
};

void PrintTo(const ModelCase &c, std::ostream *os) {
    *os << "g" << c.granularity << "_r" << c.range << "_m" << c.mode << "_s" << c.seed;
}

class TwModelTest : public ::testing::TestWithParam<ModelCase> {};

struct ModelRun {
    static constexpr size_t kTimers = 300;
    static inline ModelRun *current = nullptr;

    qel_tw *w;
    std::vector<qel_tw_timer> timers = std::vector<qel_tw_timer>(kTimers);
    std::vector<size_t> fired;
    std::multimap<uint64_t, size_t> model;
    std::vector<std::multimap<uint64_t, size_t>::iterator> where =
        std::vector<std::multimap<uint64_t, size_t>::iterator>(kTimers, model.end());
    std::vector<uint8_t> types = std::vector<uint8_t>(kTimers);
    uint64_t now = 0;  // the wheel's current tick, unwrapped
    bool type_mismatch = false;

    size_t index(const qel_tw_timer_basic *t) const {
        return size_t(reinterpret_cast<const qel_tw_timer *>(t) - timers.data());
    }
    static void on_callback(qel_tw *, qel_tw_timer *t, void *ctx) {
        auto *self = static_cast<ModelRun *>(ctx);
        self->fired.push_back(self->index(&t->base));
    }
    static void on_typed(qel_tw_timer_basic *t) {
        ModelRun *self = current;
        const size_t i = self->index(t);
        if (qel_tw_timer_basic_get_type(self->w, t) != self->types[i]) self->type_mismatch = true;
        self->fired.push_back(i);
    }

    uint64_t ticks_of(uint32_t ms) const {
        const uint64_t g = w->granularity;
        return ms == 0 ? w->slots : (ms + g - 1) / g;
    }
    void forget(size_t i) {
        if (where[i] != model.end()) model.erase(where[i]);
        where[i] = model.end();
    }
    void start(size_t i, uint32_t ms) {
        forget(i);
        int rc = (w->flags & QEL_TW_FLAG_TYPED)
                     ? qel_tw_timer_basic_start(w, &timers[i].base, ms)
                     : qel_tw_timer_start(w, &timers[i], ms, on_callback, this);
        ASSERT_EQ(rc, 0);
        where[i] = model.emplace(now + ticks_of(ms), i);
    }
    void stop(size_t i) {
        forget(i);
        qel_tw_timer_stop(&timers[i]);
    }
    ::testing::AssertionResult remaining_matches(size_t i) const {
        const uint32_t got = qel_tw_timer_remaining(w, &timers[i]);
        const bool running = qel_tw_timer_running(&timers[i]);
        const uint64_t want =
            where[i] == model.end() ? 0 : (where[i]->first - now) * w->granularity;
        if (running == (where[i] != model.end()) && got == want)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "timer " << i << " at tick " << now << ": running " << running << " remaining "
               << got << ", model " << want;
    }
};

TEST_P(TwModelTest, FiresExactlyAtItsExpiryTick) {
    const ModelCase &c = GetParam();
    std::mt19937 rng(c.seed);
    ModelRun run;
    ModelRun::current = &run;
    Wheel wheel = make_wheel(c.granularity, c.range, c.mode, c.mode == QEL_TW_MODE_TYPED ? 2 : 0,
                             c.mode == QEL_TW_MODE_TYPED ? ModelRun::on_typed : nullptr);
    ASSERT_TRUE(wheel);
    qel_tw *w = run.w = wheel.get();
    const uint32_t slots = w->slots, g = w->granularity;

    // Starting just below a boundary of a high digit (or the wrap at 2^32)
    // crosses it within a few hundred thousand ticks.
    std::vector<uint64_t> starts{0, slots - 1, uint64_t(slots) * slots - 3, 1ull << 32};
    for (uint32_t level = 2; level < w->levels; ++level)
        starts.push_back(uint64_t(1) << (w->bits_per_level * level));
    uint64_t start = starts[rng() % starts.size()];
    start = (start - rng() % (2 * slots)) & 0xffffffffu;
    if (rng() % 4 == 0) start = rng();
    w->current_tick = uint32_t(start);
    run.now = w->current_tick;

    // Delays: within a revolution, around multiples of slots and slots^2,
    // and anything up to 2^18 ticks.
    constexpr uint32_t kMaxTicks = 1u << 18;
    auto delay = [&]() -> uint32_t {
        uint64_t ticks = 0;
        switch (rng() % 4) {
            case 0: ticks = rng() % (2 * slots); break;
            case 1: ticks = uint64_t(slots) * (1 + rng() % 4) + (rng() % 5) - 2; break;
            case 2:
                ticks = std::min<uint64_t>(uint64_t(slots) * slots, kMaxTicks) + (rng() % 5) - 2;
                break;
            default: ticks = rng() % kMaxTicks; break;
        }
        // A delay in ms that rounds up to those ticks (or to ticks + 0).
        const uint64_t ms = ticks * g - (ticks > 0 && g > 1 ? rng() % g : 0);
        return uint32_t(ms);
    };
    for (size_t i = 0; i < ModelRun::kTimers; ++i) {
        if (c.mode == QEL_TW_MODE_TYPED) {
            run.types[i] = uint8_t(rng() & w->type_mask);
            qel_tw_timer_basic_set_type(w, &run.timers[i].base, run.types[i]);
        }
        run.start(i, delay());
    }
    for (size_t i = 0; i < ModelRun::kTimers; ++i) ASSERT_TRUE(run.remaining_matches(i));

    int ops = 1000;  // then the wheel runs dry
    while (!run.model.empty()) {
        // Now and then restart, stop or query a random timer.
        if (ops > 0 && rng() % 64 == 0) {
            --ops;
            const size_t i = rng() % ModelRun::kTimers;
            ASSERT_TRUE(run.remaining_matches(i));
            if (rng() % 3 == 0)
                run.stop(i);
            else
                run.start(i, delay());
            ASSERT_TRUE(run.remaining_matches(i));
        }
        run.fired.clear();
        ASSERT_EQ(qel_tw_tick(w), 0);
        ++run.now;
        ASSERT_EQ(w->current_tick, uint32_t(run.now));
        std::vector<size_t> want;
        auto [lo, hi] = run.model.equal_range(run.now);
        for (auto it = lo; it != hi; ++it) {
            want.push_back(it->second);
            run.where[it->second] = run.model.end();
        }
        run.model.erase(lo, hi);
        // The model's lowest expiry is never behind the wheel.
        ASSERT_TRUE(run.model.empty() || run.model.begin()->first > run.now);
        std::sort(want.begin(), want.end());
        std::sort(run.fired.begin(), run.fired.end());
        ASSERT_EQ(run.fired, want) << "tick " << run.now << " (started at " << start << ")";
    }
    EXPECT_FALSE(run.type_mismatch);
    for (size_t i = 0; i < ModelRun::kTimers; ++i)
        EXPECT_FALSE(qel_tw_timer_running(&run.timers[i]));
}

std::vector<ModelCase> model_cases() {
    std::vector<ModelCase> cases;
    const ModelCase shapes[] = {
        {1, 63, QEL_TW_MODE_CALLBACK, 0},     // 64 slots, 6 levels
        {1, 100, QEL_TW_MODE_CALLBACK, 0},    // 128 slots, 5 levels
        {16, 1000, QEL_TW_MODE_CALLBACK, 0},  // 64 slots, type width 4
        {4, 4096, QEL_TW_MODE_CALLBACK, 0},   // 2048 slots, 3 levels
        {8, 2000, QEL_TW_MODE_TYPED, 0},      // 256 slots, typed
    };
    for (const ModelCase &s : shapes)
        for (uint32_t seed = 1; seed <= 6; ++seed)
            cases.push_back({s.granularity, s.range, s.mode, seed});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Random, TwModelTest, ::testing::ValuesIn(model_cases()));

// ---- Expiry ticks, case by case ----------------------------------------------

struct Expiry {
    const char *label;
    uint32_t granularity, range;
    uint32_t start_tick;
    uint32_t delay_ms;
    uint64_t fires_after;  // ticks
};

void PrintTo(const Expiry &e, std::ostream *os) { *os << e.label; }

class TwExpiryTest : public ::testing::TestWithParam<Expiry> {};

TEST_P(TwExpiryTest, FiresAfterItsTicks) {
    const Expiry &e = GetParam();
    Fired f(1);
    Wheel w = make_wheel(e.granularity, e.range);
    w->current_tick = e.start_tick;
    ASSERT_EQ(f.start(w.get(), 0, e.delay_ms), 0);
    EXPECT_EQ(qel_tw_timer_remaining(w.get(), &f.timers[0]), e.fires_after * e.granularity);
    EXPECT_EQ(f.ticks_until_fired(w.get(), 0, e.fires_after + 3 * w->slots), e.fires_after);
    EXPECT_EQ(f.log.size(), 1u);
    EXPECT_FALSE(qel_tw_timer_running(&f.timers[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwExpiryTest,
    ::testing::Values(
        // A delay that reaches two digits up from the last slot of a revolution
        // waits on level 2, not level 1 (which would fire it after one tick).
        Expiry{"level_from_highest_differing_digit", 1, 63, 63, 4097, 4097},
        // 0 ms lands in the slot the current tick has passed: a revolution.
        Expiry{"zero_ms_a_revolution", 16, 1000, 0, 0, 64},
        Expiry{"zero_ms_a_revolution_at_its_end", 1, 63, 63, 0, 64},
        Expiry{"zero_ms_a_revolution_2048_slots", 1, 4096, 5000, 0, 2048},
        Expiry{"one_ms_on_16ms_next_tick", 16, 1000, 5, 1, 1},
        Expiry{"17ms_on_16ms_second_tick", 16, 1000, 5, 17, 2},
        Expiry{"exactly_slots_ticks", 1, 63, 0, 64, 64},
        Expiry{"exactly_slots_ticks_mid_revolution", 1, 63, 30, 64, 64},
        Expiry{"above_slots_moves_down", 16, 1000, 0, 65 * 16, 65},
        Expiry{"across_wrap", 1, 63, 0xfffffff0u, 0x40, 0x40},
        Expiry{"across_wrap_type_width_4", 16, 1000, 0xfffffff0u, 0x40 * 16, 0x40},
        Expiry{"above_stored_width", 16, 1000, 0x10000000u, 5 * 16, 5},
        Expiry{"top_level_2048_slots", 1, 4096, 0x3ffffff0u, 0x30, 0x30}));

// A delay the tick word cannot hold (within one granularity of 2^32 ms) is
// cut to the longest it can; it is not taken for "due now".
TEST(TwExpiry, LongestDelayIsCut) {
    Fired f(1);
    Wheel w = make_wheel(16, 1000);
    ASSERT_EQ(f.start(w.get(), 0, 0xffffffffu), 0);
    EXPECT_EQ(qel_tw_timer_remaining(w.get(), &f.timers[0]), 0xfffffff0u);
    for (int i = 0; i < 5000; ++i) qel_tw_tick(w.get());
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(qel_tw_timer_remaining(w.get(), &f.timers[0]), 0xfffffff0u - 5000 * 16);
}

// ---- Long delays, across the wrap of the tick at 2^32 --------------------------

// Ticks the wheel until it holds no timer (at most limit ticks), passing
// over the ticks at which no slot comes round: level L's slot s is emptied
// by the next tick whose digits below L are 0 and whose digit L is s, so
// until the first of those over every non-empty slot a tick does nothing
// but count, and the wheel's tick may be set just before it. *elapsed is
// the number of ticks run, the current one included, also while handlers
// run.
void run_dry_fast(qel_tw *w, uint64_t limit, uint64_t *elapsed) {
    const uint64_t bits = w->bits_per_level;
    *elapsed = 0;
    while (*elapsed < limit) {
        const uint64_t now = w->current_tick;
        uint64_t next = UINT64_MAX;  // ticks from now to the next one that empties a slot
        for (uint64_t level = 0; level < w->levels; ++level) {
            const uint64_t unit = uint64_t(1) << (bits * level);
            const uint64_t period = uint64_t(1) << std::min<uint64_t>(bits * (level + 1), 32);
            for (uint64_t s = 0; s < w->slots; ++s) {
                const qel_tw_link *head = &w->level_table[level][s];
                if (head->next == head) continue;
                uint64_t at = now / period * period + s * unit;
                while (at <= now) at += period;
                next = std::min(next, at - now);
            }
        }
        if (next == UINT64_MAX) return;
        const uint64_t skip = std::min(next - 1, limit - *elapsed - 1);
        w->current_tick = uint32_t(now + skip);
        *elapsed += skip + 1;
        qel_tw_tick(w);
    }
}

struct LongDelay {
    uint32_t range;  // 63: 64 slots; 4096: 2048 slots
    uint32_t start_tick;
};

void PrintTo(const LongDelay &c, std::ostream *os) {
    *os << "range" << c.range << "_at" << c.start_tick;
}

class TwLongDelayTest : public ::testing::TestWithParam<LongDelay> {};

// On a 1 ms wheel every delay up to 2^32 - 1 ticks is in range: a timer
// fires once, exactly delay ticks later. Delays of 2^32 - k for k up to
// slots put the expiry just behind the current tick: they must go round,
// not fire on this revolution. Beside them the ordinary boundaries.
TEST_P(TwLongDelayTest, FiresExactlyDelayTicksLater) {
    const LongDelay &c = GetParam();
    Wheel w = make_wheel(1, c.range);
    const uint64_t slots = w->slots;
    std::vector<uint64_t> delays{1,    63,   64,        65,        4095,
                                 4096, 4097, slots - 1, slots + 1, slots * slots - 1,
                                 slots * slots, slots * slots + 1};
    for (uint64_t k = 1; k <= slots; ++k) delays.push_back((uint64_t(1) << 32) - k);
    Fired f(delays.size());
    w->current_tick = c.start_tick;
    for (size_t i = 0; i < delays.size(); ++i) {
        ASSERT_EQ(f.start(w.get(), i, uint32_t(delays[i])), 0);
        ASSERT_EQ(qel_tw_timer_remaining(w.get(), &f.timers[i]), uint32_t(delays[i]));
    }
    uint64_t elapsed = 0;
    std::vector<std::vector<uint64_t>> fired_at(delays.size());
    f.on_fire = [&](size_t i) { fired_at[i].push_back(elapsed); };
    run_dry_fast(w.get(), uint64_t(1) << 33, &elapsed);
    for (size_t i = 0; i < delays.size(); ++i)
        EXPECT_EQ(fired_at[i], std::vector<uint64_t>{delays[i]}) << "delay " << delays[i];
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwLongDelayTest,
    ::testing::Values(LongDelay{63, 0}, LongDelay{63, 1}, LongDelay{63, 63}, LongDelay{63, 100},
                      LongDelay{63, 0x7fffffc0u}, LongDelay{63, 0xffffffffu}, LongDelay{4096, 0},
                      LongDelay{4096, 100}, LongDelay{4096, 2047}, LongDelay{4096, 0x12345678u},
                      LongDelay{4096, 0xfffff000u}));

// ---- Timers and handlers ------------------------------------------------------

TEST(TwTimer, RestartMovesAndStopCancels) {
    Fired f(2);
    Wheel w = make_wheel(1, 63);
    ASSERT_EQ(f.start(w.get(), 0, 10), 0);
    ASSERT_EQ(f.start(w.get(), 0, 3), 0);  // moved, not doubled
    ASSERT_EQ(f.start(w.get(), 1, 5), 0);
    EXPECT_TRUE(qel_tw_timer_running(&f.timers[1]));
    qel_tw_timer_stop(&f.timers[1]);
    EXPECT_FALSE(qel_tw_timer_running(&f.timers[1]));
    EXPECT_EQ(f.timers[1].base.link.next, nullptr);
    EXPECT_EQ(qel_tw_timer_remaining(w.get(), &f.timers[1]), 0u);
    clear_errors();
    qel_tw_timer_stop(&f.timers[1]);  // stopped already: nothing happens
    qel_tw_timer_stop_r(w.get(), &f.timers[1]);
    EXPECT_TRUE(error_messages().empty());
    for (int i = 0; i < 20; ++i) qel_tw_tick(w.get());
    EXPECT_EQ(f.log, (std::vector<std::pair<uint32_t, size_t>>{{3, 0}}));
}

// The plain stop takes no lock: a caller that holds the wheel's mutex (or
// otherwise serialises with the wheel) may stop a timer.
TEST(TwTimer, PlainStopTakesNoLock) {
    Fired f(1);
    Wheel w = make_wheel(1, 63);
    ASSERT_EQ(f.start(w.get(), 0, 5), 0);
    pthread_mutex_lock(&w->mutex);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        qel_tw_timer_stop(&f.timers[0]);
        stopped = true;
    });
    const bool done = qel::test::eventually([&] { return stopped.load(); });
    pthread_mutex_unlock(&w->mutex);
    stopper.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(qel_tw_timer_running(&f.timers[0]));
    for (int i = 0; i < 10; ++i) qel_tw_tick(w.get());
    EXPECT_TRUE(f.log.empty());
}

TEST(TwTimer, StopRUnlinksUnderTheLock) {
    Fired f(1);
    Wheel w = make_wheel(1, 63);
    ASSERT_EQ(f.start(w.get(), 0, 100), 0);
    qel_tw_timer_stop_r(w.get(), &f.timers[0]);
    EXPECT_FALSE(qel_tw_timer_running(&f.timers[0]));
    for (int i = 0; i < 200; ++i) qel_tw_tick(w.get());
    EXPECT_TRUE(f.log.empty());
}

TEST(TwTimer, HandlerRestartingItselfKeepsRunning) {
    Fired f(1);
    Wheel w = make_wheel(1, 63);
    f.on_fire = [&](size_t i) {
        if (f.log.size() < 4) {
            EXPECT_EQ(f.start(w.get(), i, f.log.size() == 1 ? 0 : 1), 0);
        }
        EXPECT_EQ(qel_tw_timer_running(&f.timers[i]), f.log.size() < 4);
    };
    ASSERT_EQ(f.start(w.get(), 0, 2), 0);
    for (int i = 0; i < 100; ++i) qel_tw_tick(w.get());
    // 1 ms from inside a handler is the next tick, never the current one;
    // 0 ms is a whole revolution.
    EXPECT_EQ(f.log,
              (std::vector<std::pair<uint32_t, size_t>>{{2, 0}, {66, 0}, {67, 0}, {68, 0}}));
}

TEST(TwTimer, HandlerStoppingATimerDueInTheSameTickPreventsItsCall) {
    Fired f(3);
    Wheel w = make_wheel(1, 63);
    f.on_fire = [&](size_t i) {
        if (i == 0) {
            EXPECT_TRUE(qel_tw_timer_running(&f.timers[1]));  // due, not yet run
            EXPECT_EQ(qel_tw_timer_remaining(w.get(), &f.timers[1]), 0u);
            qel_tw_timer_stop(&f.timers[1]);
        }
    };
    // All three come down from level 1 at tick 64, timer 2 first.
    ASSERT_EQ(f.start(w.get(), 2, 64), 0);
    for (int i = 0; i < 60; ++i) qel_tw_tick(w.get());
    ASSERT_EQ(f.start(w.get(), 0, 4), 0);
    ASSERT_EQ(f.start(w.get(), 1, 4), 0);
    for (int i = 0; i < 10; ++i) qel_tw_tick(w.get());
    EXPECT_EQ(f.log, (std::vector<std::pair<uint32_t, size_t>>{{64, 2}, {64, 0}}));
}

TEST(TwTimer, JitterOnlyLengthensWithinItsPercent) {
    Fired f(200);
    Wheel w = make_wheel(1, 1023);
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(qel_tw_timer_start_jittered(w.get(), &f.timers[i], 400, 50, Fired::callback, &f),
                  0);
    // 100 x 1 % of 100 ms is one tick, not above the granularity: unchanged.
    for (size_t i = 100; i < 150; ++i)
        ASSERT_EQ(qel_tw_timer_start_jittered(w.get(), &f.timers[i], 100, 1, Fired::callback, &f),
                  0);
    // Percentages above 99 change nothing.
    for (size_t i = 150; i < 200; ++i)
        ASSERT_EQ(qel_tw_timer_start_jittered(w.get(), &f.timers[i], 300, 100, Fired::callback, &f),
                  0);
    bool spread = false;
    for (size_t i = 0; i < 200; ++i) {
        const uint32_t left = qel_tw_timer_remaining(w.get(), &f.timers[i]);
        if (i < 100) {
            EXPECT_GE(left, 400u);
            EXPECT_LT(left, 600u);
            spread |= left != 400;
        } else {
            EXPECT_EQ(left, i < 150 ? 100u : 300u);
        }
    }
    EXPECT_TRUE(spread);
}

TEST(TwTimer, DestroyUnlinksRunningTimers) {
    qel_tw *w = nullptr;
    ASSERT_EQ(qel_tw_init_wheel(&w, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0);
    Fired f(3);
    ASSERT_EQ(f.start(w, 0, 5), 0);
    ASSERT_EQ(f.start(w, 1, 5000), 0);
    ASSERT_EQ(f.start(w, 2, 1), 0);
    qel_tw_destroy_wheel(&w);
    EXPECT_EQ(w, nullptr);
    for (auto &t : f.timers) {
        EXPECT_FALSE(qel_tw_timer_running(&t));
        EXPECT_EQ(t.base.link.next, nullptr);
    }
    qel_tw_timer_stop(&f.timers[0]);  // safe once its wheel is gone
    // The process no longer takes the gone wheel for theirs.
    Wheel next = make_wheel(1, 63);
    ASSERT_EQ(f.start(next.get(), 1, 3), 0);
    EXPECT_EQ(f.ticks_until_fired(next.get(), 1, 10), 3u);
}

// A handler may destroy its own wheel: the rest of the tick's due timers are
// not called and the tick frees the wheel when it returns.
TEST(TwTimer, HandlerDestroysItsWheel) {
    qel_tw *w = nullptr;
    ASSERT_EQ(qel_tw_init_wheel(&w, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0);
    qel_tw *keep = w;
    Fired f(2);
    f.on_fire = [&](size_t) {
        qel_tw_destroy_wheel(&w);
        EXPECT_EQ(w, nullptr);
        EXPECT_FALSE(qel_tw_timer_running(&f.timers[1]));
    };
    ASSERT_EQ(f.start(w, 0, 3), 0);
    ASSERT_EQ(f.start(w, 1, 3), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qel_tw_tick(keep), 0);
    EXPECT_EQ(f.log.size(), 1u);
}

// A wheel can move its timers to another: starting one that runs elsewhere
// takes it off that wheel first.
TEST(TwTimer, StartOnAnotherWheelLeavesTheFirst) {
    Wheel a = make_wheel(1, 63), b = make_wheel(1, 63);
    Fired f(1);
    ASSERT_EQ(f.start(a.get(), 0, 2), 0);
    ASSERT_EQ(f.start(b.get(), 0, 5), 0);
    for (int i = 0; i < 10; ++i) qel_tw_tick(a.get());
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(f.ticks_until_fired(b.get(), 0, 10), 5u);
}

// ---- Typed mode and the handler table -------------------------------------------

std::vector<std::pair<int, const qel_tw_timer_basic *>> g_typed_calls;
void h1(qel_tw_timer_basic *t) { g_typed_calls.emplace_back(1, t); }
void h2(qel_tw_timer_basic *t) { g_typed_calls.emplace_back(2, t); }
void h3(qel_tw_timer_basic *t) { g_typed_calls.emplace_back(3, t); }
void h5(qel_tw_timer_basic *t) { g_typed_calls.emplace_back(5, t); }
void global(qel_tw_timer_basic *t) { g_typed_calls.emplace_back(0, t); }

// Ticks until nothing runs; the handler calls made.
std::vector<std::pair<int, const qel_tw_timer_basic *>> run_typed(qel_tw *w, int ticks) {
    g_typed_calls.clear();
    for (int i = 0; i < ticks; ++i) qel_tw_tick(w);
    return g_typed_calls;
}

TEST(TwTyped, GlobalHandlerGetsEveryTimerAndTypesSurvive) {
    Wheel w = make_wheel(8, 100, QEL_TW_MODE_TYPED, 4, global);
    qel_tw_timer_basic t[2]{};
    qel_tw_timer_basic_set_type(w.get(), &t[0], 3);
    qel_tw_timer_basic_set_type(w.get(), &t[1], 0x1f);  // only the bits under the mask stay
    EXPECT_EQ(qel_tw_timer_basic_get_type(w.get(), &t[1]), 7);
    ASSERT_EQ(qel_tw_timer_basic_start(w.get(), &t[0], 8 * 70), 0);  // through a cascade
    ASSERT_EQ(qel_tw_timer_basic_start(w.get(), &t[1], 1), 0);
    EXPECT_EQ(qel_tw_timer_basic_remaining(w.get(), &t[0]), 8u * 70);
    EXPECT_EQ(qel_tw_timer_basic_get_type(w.get(), &t[0]), 3);
    qel_tw_timer_basic_set_type(w.get(), &t[0], 5);  // a running timer keeps its expiry
    EXPECT_EQ(qel_tw_timer_basic_remaining(w.get(), &t[0]), 8u * 70);
    auto calls = run_typed(w.get(), 70);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].second, &t[1]);
    EXPECT_EQ(calls[1].second, &t[0]);
    EXPECT_EQ(qel_tw_timer_basic_get_type(w.get(), &t[0]), 5);
    EXPECT_EQ(qel_tw_timer_basic_get_type(w.get(), &t[1]), 7);
}

TEST(TwTyped, TableHandlersFollowTheStoredType) {
    Wheel w = make_wheel(8, 100, QEL_TW_MODE_TYPED, 4);
    // Type 5 is beyond the table (max_types 4): skipped, so it can never be
    // taken for type 1, whose entry it would share.
    const qel_tw_handler_entry tbl[] = {{5, h5}, {1, h1}, {3, h3}, {0, nullptr}};
    ASSERT_EQ(qel_tw_load_table(w.get(), tbl), 0);
    EXPECT_EQ(qel_tw_get_handler(w.get(), 1), h1);
    EXPECT_EQ(qel_tw_get_handler(w.get(), 2), nullptr);
    EXPECT_EQ(qel_tw_get_handler(w.get(), 3), h3);
    clear_errors();
    EXPECT_EQ(qel_tw_set_handler(w.get(), 5, h5), 22);
    EXPECT_EQ(qel_tw_set_handler(w.get(), 4, h5), 22);  // type == max_types
    EXPECT_EQ(qel_tw_set_handler(w.get(), 0, h5), 22);
    EXPECT_EQ(error_messages(), std::vector<std::string>(3, invalid("TW9", "type")));
    EXPECT_EQ(qel_tw_get_handler(w.get(), 1), h1);
    EXPECT_EQ(qel_tw_set_handler(w.get(), 2, h2), 0);
    EXPECT_EQ(qel_tw_set_handler(w.get(), 3, nullptr), 0);  // cleared

    qel_tw_timer_basic t[4]{};
    for (uint8_t i = 0; i < 4; ++i) {
        qel_tw_timer_basic_set_type(w.get(), &t[i], uint8_t(i + 1));
        ASSERT_EQ(qel_tw_timer_basic_start(w.get(), &t[i], 8), 0);
    }
    clear_errors();
    auto calls = run_typed(w.get(), 1);
    EXPECT_EQ(calls,
              (std::vector<std::pair<int, const qel_tw_timer_basic *>>{{1, &t[0]}, {2, &t[1]}}));
    // Type 3 was cleared, type 4 has no entry at all.
    EXPECT_EQ(error_messages(),
              (std::vector<std::string>{
                  "TW handler for type 3 is NULL",
                  "TW handler type is not set for the wheel " + ptr_text(w.get())}));
}

// Type max_types + 1 would share type 1's entry: it is refused, and a
// timer of type 1 finds no handler rather than that one.
TEST(TwTyped, TypeBeyondTheTableNeverServesAnother) {
    Wheel w = make_wheel(8, 100, QEL_TW_MODE_TYPED, 4);
    EXPECT_EQ(qel_tw_set_handler(w.get(), 5, h5), 22);
    EXPECT_EQ(qel_tw_get_handler(w.get(), 1), nullptr);
    qel_tw_timer_basic t{};
    qel_tw_timer_basic_set_type(w.get(), &t, 1);
    ASSERT_EQ(qel_tw_timer_basic_start(w.get(), &t, 8), 0);
    EXPECT_TRUE(run_typed(w.get(), 2).empty());
}

TEST(TwTyped, LoadTableReadsAtMostMaxTypesEntries) {
    Wheel w = make_wheel(8, 100, QEL_TW_MODE_TYPED, 3);
    const qel_tw_handler_entry tbl[] = {{9, h5}, {9, h5}, {9, h5}, {1, h1}, {0, nullptr}};
    ASSERT_EQ(qel_tw_load_table(w.get(), tbl), 0);
    EXPECT_EQ(qel_tw_get_handler(w.get(), 1), nullptr);
    const qel_tw_handler_entry again[] = {{2, h2}, {0, nullptr}};
    ASSERT_EQ(qel_tw_load_table(w.get(), again), 0);  // replaces the table
    EXPECT_EQ(qel_tw_get_handler(w.get(), 2), h2);
}

TEST(TwTyped, SetHandlerWithoutATableMakesOne) {
    Wheel w = make_wheel(8, 100, QEL_TW_MODE_TYPED, 8);
    EXPECT_EQ(qel_tw_get_handler(w.get(), 7), nullptr);
    EXPECT_EQ(qel_tw_set_handler(w.get(), 7, h3), 0);
    EXPECT_EQ(qel_tw_get_handler(w.get(), 7), h3);
    EXPECT_EQ(qel_tw_set_handler(w.get(), 7, h2), 0);  // same type: replaced
    EXPECT_EQ(qel_tw_get_handler(w.get(), 7), h2);
}

// ---- Refusals -------------------------------------------------------------------

struct Wheels {
    qel_tw *callback, *typed, *global;
    qel_tw_timer timer;
    qel_tw_timer_basic basic;
};

struct Refusal {
    const char *label;
    int result;  // -1: no result
    std::vector<std::string> records;
    std::function<int(Wheels &)> call;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.label; }

class TwRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(TwRefusalTest, ResultAndRecords) {
    const Refusal &r = GetParam();
    Wheel c = make_wheel(1, 63), t = make_wheel(8, 100, QEL_TW_MODE_TYPED, 4),
          g = make_wheel(8, 100, QEL_TW_MODE_TYPED, 4, global);
    Wheels ws{c.get(), t.get(), g.get(), {}, {}};
    clear_errors();
    const int rc = r.call(ws);
    if (r.result >= 0) {
        EXPECT_EQ(rc, r.result);
    }
    std::vector<std::string> want = r.records;
    for (auto &m : want)
        if (auto at = m.find("{typed}"); at != std::string::npos)
            m.replace(at, 7, ptr_text(ws.typed));
    EXPECT_EQ(error_messages(), want);
    EXPECT_FALSE(qel_tw_timer_running(&ws.timer));
    EXPECT_FALSE(qel_tw_timer_basic_running(&ws.basic));
}

void cb(qel_tw *, qel_tw_timer *, void *) {}

std::vector<Refusal> refusals() {
    const std::string mode = " wheel in wrong mode for operation";
    return {
        {"destroy_null_ptr",
         -1,
         {invalid("TW5", "wheel")},
         [](Wheels &) {
             qel_tw_destroy_wheel(nullptr);
             return 0;
         }},
        {"destroy_null_wheel",
         -1,
         {invalid("TW6", "wheel")},
         [](Wheels &) {
             qel_tw *w = nullptr;
             qel_tw_destroy_wheel(&w);
             return 0;
         }},
        {"set_handler_null",
         22,
         {invalid("TW7", "tw")},
         [](Wheels &) { return qel_tw_set_handler(nullptr, 1, h1); }},
        {"set_handler_callback_mode",
         22,
         {"TW25" + mode},
         [](Wheels &w) { return qel_tw_set_handler(w.callback, 1, h1); }},
        {"set_handler_global_set",
         22,
         {invalid("TW8", "handler")},
         [](Wheels &w) { return qel_tw_set_handler(w.global, 1, h1); }},
        {"get_handler_global_set",
         0,
         {"TW27 global wheel handler is set"},
         [](Wheels &w) { return qel_tw_get_handler(w.global, 1) == nullptr ? 0 : 1; }},
        {"get_handler_type_0",
         0,
         {"TW handler type is not set for the wheel {typed}"},
         [](Wheels &w) { return qel_tw_get_handler(w.typed, 0) == nullptr ? 0 : 1; }},
        {"load_table_global_set",
         22,
         {"TW28 global wheel handler is set"},
         [](Wheels &w) {
             const qel_tw_handler_entry e[] = {{0, nullptr}};
             return qel_tw_load_table(w.global, e);
         }},
        {"load_table_callback_mode",
         22,
         {"TW29" + mode},
         [](Wheels &w) {
             const qel_tw_handler_entry e[] = {{0, nullptr}};
             return qel_tw_load_table(w.callback, e);
         }},
        {"load_table_null",
         22,
         {invalid("TW10", "tbl")},
         [](Wheels &w) { return qel_tw_load_table(w.typed, nullptr); }},
        {"basic_start_null_wheel",
         22,
         {invalid("TW11", "wheel")},
         [](Wheels &w) { return qel_tw_timer_basic_start(nullptr, &w.basic, 1); }},
        {"basic_start_null_timer",
         22,
         {invalid("TW12", "timer")},
         [](Wheels &w) { return qel_tw_timer_basic_start(w.typed, nullptr, 1); }},
        {"basic_start_callback_mode",
         22,
         {"TW29" + mode},
         [](Wheels &w) { return qel_tw_timer_basic_start(w.callback, &w.basic, 1); }},
        {"basic_jittered_null_wheel",
         22,
         {invalid("TW16", "wheel")},
         [](Wheels &w) { return qel_tw_timer_basic_start_jittered(nullptr, &w.basic, 1, 5); }},
        {"basic_jittered_null_timer",
         22,
         {invalid("TW17", "timer")},
         [](Wheels &w) { return qel_tw_timer_basic_start_jittered(w.typed, nullptr, 1, 5); }},
        {"basic_jittered_callback_mode",
         22,
         {"TW29" + mode},
         [](Wheels &w) { return qel_tw_timer_basic_start_jittered(w.callback, &w.basic, 1, 5); }},
        {"start_null_wheel",
         22,
         {invalid("TW13", "wheel")},
         [](Wheels &w) { return qel_tw_timer_start(nullptr, &w.timer, 1, cb, nullptr); }},
        {"start_null_timer",
         22,
         {invalid("TW14", "timer")},
         [](Wheels &w) { return qel_tw_timer_start(w.callback, nullptr, 1, cb, nullptr); }},
        {"start_null_callback",
         22,
         {invalid("TW15", "handler")},
         [](Wheels &w) { return qel_tw_timer_start(w.callback, &w.timer, 1, nullptr, nullptr); }},
        {"start_typed_mode",
         22,
         {"TW30" + mode},
         [](Wheels &w) { return qel_tw_timer_start(w.typed, &w.timer, 1, cb, nullptr); }},
        {"jittered_null_wheel",
         22,
         {invalid("TW18", "wheel")},
         [](Wheels &w) {
             return qel_tw_timer_start_jittered(nullptr, &w.timer, 1, 5, cb, nullptr);
         }},
        {"jittered_null_timer",
         22,
         {invalid("TW19", "timer")},
         [](Wheels &w) {
             return qel_tw_timer_start_jittered(w.callback, nullptr, 1, 5, cb, nullptr);
         }},
        {"jittered_null_callback",
         22,
         {invalid("TW20", "handler")},
         [](Wheels &w) {
             return qel_tw_timer_start_jittered(w.callback, &w.timer, 1, 5, nullptr, nullptr);
         }},
        {"jittered_typed_mode",
         22,
         {"TW31" + mode},
         [](Wheels &w) {
             return qel_tw_timer_start_jittered(w.typed, &w.timer, 1, 5, cb, nullptr);
         }},
        {"attach_null",
         22,
         {invalid("TW21", "wheel")},
         [](Wheels &) { return qel_tw_attach_qdm(nullptr, 1); }},
        {"stop_null", -1, std::vector<std::string>(2, "TW tmr is NULL when attempting to stop it"),
         [](Wheels &) {
             qel_tw_timer_stop(nullptr);
             qel_tw_timer_basic_stop(nullptr);
             return 0;
         }},
        {"stop_r_null_wheel",
         -1,
         {"TW wheel is NULL when attempting stop"},
         [](Wheels &w) {
             qel_tw_timer_stop_r(nullptr, &w.timer);
             return 0;
         }},
        {"stop_r_null_timer",
         -1,
         {"TW tmr is NULL when attempting to stop it"},
         [](Wheels &w) {
             qel_tw_timer_basic_stop_r(w.typed, nullptr);
             return 0;
         }},
        {"tick_null",
         22,
         {"TW wheel is NULL when attempting to tick"},
         [](Wheels &) { return qel_tw_tick(nullptr); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, TwRefusalTest, ::testing::ValuesIn(refusals()));

// ---- Trace records -------------------------------------------------------------

TEST(TwTrace, InfoRecordsAtLevelSix) {
    EXPECT_IN_CHILD({
        qel_dt_buffer *events = nullptr;
        ASSERT_EQ(qel_dt_buffer_init(&events, "qel.time.buffer.events", 0, 0x8000), 0);
        ASSERT_EQ(qel_dt_buffer_set_level(events, QEL_DT_LEVEL_INFO), 0);
        ASSERT_EQ(qel_dt_buffer_clear(events), 0);
        Wheel w = make_wheel(16, 1000);
        Fired f(1);
        ASSERT_EQ(f.start(w.get(), 0, 40), 0);
        for (int i = 0; i < 3; ++i) qel_tw_tick(w.get());
        std::vector<std::string> got;
        for (const auto &l : lines_of("qel.time.buffer.events")) got.push_back(message_of(l));
        const std::string wp = ptr_text(w.get());
        const std::string tp = ptr_text(&f.timers[0]);
        EXPECT_EQ(got,
                  (std::vector<std::string>{
                      "TW wheel init successful " + wp + " granularity 16",
                      "TW timer start tmr " + tp + " wheel " + wp + " delay 3 ticks 3",
                      "TW timer expired tmr " + tp + " wheel " + wp,
                      "TW timer calling user callback " +
                          ptr_text(reinterpret_cast<void *>(Fired::callback)) + " tmr " + tp}));
        qel_dt_buffer_set_level(events, QEL_DT_LEVEL_WARNING);
        qel_dt_buffer_close(&events);
    });
}

// ---- Threads ----------------------------------------------------------------------

// One thread ticks as fast as it can (as the dispatch manager would) while
// others start, restart, stop (under the lock) and query their own timers
// on the same wheel.
TEST(TwThreads, StopAndQueryWhileAnotherThreadTicks) {
    Wheel w = make_wheel(1, 63);
    constexpr int kWorkers = 4, kPerWorker = 64, kRounds = 4000;
    std::vector<qel_tw_timer> timers(kWorkers * kPerWorker);
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> done{false};
    static qel_tw_callback callback = [](qel_tw *wheel, qel_tw_timer *t, void *ctx) {
        auto *n = static_cast<std::atomic<uint64_t> *>(ctx);
        // Some timers restart themselves from the ticking thread.
        if (n->fetch_add(1, std::memory_order_relaxed) % 2 == 0)
            qel_tw_timer_start(wheel, t, 3, callback, ctx);
    };
    std::thread ticker([&] {
        while (!done.load()) qel_tw_tick(w.get());
    });
    std::vector<std::thread> workers;
    std::atomic<uint64_t> started{0};
    for (int k = 0; k < kWorkers; ++k) {
        workers.emplace_back([&, k] {
            std::mt19937 rng(k + 1);
            for (int r = 0; r < kRounds; ++r) {
                qel_tw_timer *t = &timers[k * kPerWorker + rng() % kPerWorker];
                switch (rng() % 4) {
                    case 0:
                    case 1:
                        ASSERT_EQ(qel_tw_timer_start(w.get(), t, rng() % 200, callback, &calls), 0);
                        started.fetch_add(1);
                        break;
                    case 2: qel_tw_timer_stop_r(w.get(), t); break;
                    default: {
                        // 0 ms is a revolution: up to 64 ticks.
                        const uint32_t left = qel_tw_timer_remaining(w.get(), t);
                        EXPECT_LE(left, 200u);
                        (void)qel_tw_timer_running(t);
                        qel_tw_timer_stop_r(w.get(), t);
                    }
                }
            }
        });
    }
    for (auto &th : workers) th.join();
    done = true;
    ticker.join();
    for (auto &t : timers) qel_tw_timer_stop(&t);  // the ticking thread is gone
    for (int i = 0; i < 500; ++i) qel_tw_tick(w.get());
    const uint64_t after_stop = calls.load();
    for (int i = 0; i < 500; ++i) qel_tw_tick(w.get());
    EXPECT_EQ(calls.load(), after_stop);  // stopped timers stay stopped
    for (auto &t : timers) EXPECT_FALSE(qel_tw_timer_running(&t));
}

// How often each of the timers is linked in the wheel's slots. A list that
// does not lead back to its head within `bound` steps counts every timer
// bound times: it is broken.
std::vector<size_t> links_in(const qel_tw *w, const std::vector<qel_tw_timer> &timers,
                             size_t bound) {
    std::vector<size_t> n(timers.size());
    for (uint32_t level = 0; level < w->levels; ++level) {
        for (uint32_t s = 0; s < w->slots; ++s) {
            const qel_tw_link *head = &w->level_table[level][s];
            size_t steps = 0;
            for (const qel_tw_link *l = head->next; l != head; l = l->next) {
                if (++steps > bound) {
                    for (auto &c : n) c += bound;
                    return n;
                }
                for (size_t i = 0; i < timers.size(); ++i)
                    n[i] += l == &timers[i].base.link;
            }
        }
    }
    return n;
}

// Two threads restart the same timers, each on its own wheel, and tick it
// now and then: a timer moves between the wheels under both their locks, so
// it ends linked in one of them at most once.
TEST(TwThreads, RestartsOnTwoWheelsLinkATimerOnce) {
    Wheel a = make_wheel(1, 63), b = make_wheel(1, 63);
    constexpr size_t kTimers = 4;
    constexpr int kRounds = 20000;
    std::vector<qel_tw_timer> timers(kTimers);
    std::atomic<uint64_t> calls{0};
    auto count = [](qel_tw *, qel_tw_timer *, void *ctx) {
        static_cast<std::atomic<uint64_t> *>(ctx)->fetch_add(1, std::memory_order_relaxed);
    };
    auto run = [&](qel_tw *w, uint32_t seed) {
        std::mt19937 rng(seed);
        for (int r = 0; r < kRounds; ++r) {
            ASSERT_EQ(qel_tw_timer_start(w, &timers[rng() % kTimers], rng() % 200, count, &calls),
                      0);
            if (r % 8 == 0) qel_tw_tick(w);
        }
    };
    std::thread ta(run, a.get(), 1), tb(run, b.get(), 2);
    ta.join();
    tb.join();
    const std::vector<size_t> in_a = links_in(a.get(), timers, 64);
    const std::vector<size_t> in_b = links_in(b.get(), timers, 64);
    for (size_t i = 0; i < kTimers; ++i) {
        EXPECT_LE(in_a[i] + in_b[i], 1u) << "timer " << i << ": " << in_a[i] << " times in A, "
                                         << in_b[i] << " in B";
        EXPECT_EQ(qel_tw_timer_running(&timers[i]), in_a[i] + in_b[i] == 1) << "timer " << i;
    }
    for (auto &t : timers) qel_tw_timer_stop_r(a.get(), &t);
}

// Two first starts of one timer on two wheels at the same moment: exactly
// one wheel may take it.
TEST(TwThreads, FirstStartsOnTwoWheelsAtOnceLinkOnce) {
    constexpr int kRounds = 3000;
    std::vector<qel_tw_timer> timers(kRounds);  // outlives the wheels
    Wheel a = make_wheel(1, 63), b = make_wheel(1, 63);
    std::atomic<int> arrived[2] = {{-1}, {-1}};
    auto run = [&](qel_tw *w, int me) {
        for (int r = 0; r < kRounds; ++r) {
            arrived[me].store(r, std::memory_order_release);
            while (arrived[1 - me].load(std::memory_order_acquire) < r) {
            }
            ASSERT_EQ(qel_tw_timer_start(
                          w, &timers[size_t(r)], 30, [](qel_tw *, qel_tw_timer *, void *) {},
                          nullptr),
                      0);
        }
    };
    std::thread ta(run, a.get(), 0), tb(run, b.get(), 1);
    ta.join();
    tb.join();
    const std::vector<size_t> in_a = links_in(a.get(), timers, 2 * kRounds);
    const std::vector<size_t> in_b = links_in(b.get(), timers, 2 * kRounds);
    for (size_t i = 0; i < timers.size(); ++i)
        ASSERT_EQ(in_a[i] + in_b[i], 1u) << "timer " << i << ": " << in_a[i] << " times in A, "
                                         << in_b[i] << " in B";
}

// Destroy waits for a handler that runs on another thread, and whatever it
// unlinked stays unlinked.
TEST(TwThreads, DestroyWaitsForARunningHandler) {
    qel_tw *w = nullptr;
    ASSERT_EQ(qel_tw_init_wheel(&w, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0);
    struct State {
        qel::test::Latch entered, release;
        std::atomic<int> calls{0};
        qel_tw_timer held{}, later{};
    } s;
    auto hold = [](qel_tw *, qel_tw_timer *, void *ctx) {
        auto *st = static_cast<State *>(ctx);
        ++st->calls;
        st->entered.open();
        st->release.wait();
    };
    ASSERT_EQ(qel_tw_timer_start(w, &s.held, 1, hold, &s), 0);
    ASSERT_EQ(qel_tw_timer_start(w, &s.later, 1, hold, &s), 0);
    std::thread ticker([w] { qel_tw_tick(w); });
    ASSERT_TRUE(s.entered.wait());
    std::atomic<pid_t> tid{0};
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        tid = qel::test::thread_tid();
        qel_tw *mine = w;
        qel_tw_destroy_wheel(&mine);
        EXPECT_EQ(mine, nullptr);
        destroyed = true;
    });
    ASSERT_TRUE(qel::test::eventually([&] { return tid.load() != 0; }));
    EXPECT_TRUE(qel::test::eventually_blocked(tid.load()));
    EXPECT_FALSE(destroyed.load());  // the handler still runs
    s.release.open();
    destroyer.join();
    ticker.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_FALSE(qel_tw_timer_running(&s.later));  // due, but never called
}

// A call a handler makes on its own wheel once another thread has begun to
// destroy it; the destroy waits for the handler meanwhile.
struct CallDuringDestroy {
    const char *label;
    bool typed;
    int result;  // -1: no result
    std::function<int(qel_tw *, Wheels &)> call;
};

void PrintTo(const CallDuringDestroy &c, std::ostream *os) { *os << c.label; }

struct Destroyed {
    qel::test::Latch entered, release;
    std::function<void()> in_handler;
};
Destroyed *g_destroyed = nullptr;  // typed handlers get the timer alone

void destroyed_typed(qel_tw_timer_basic *) {
    g_destroyed->entered.open();
    g_destroyed->release.wait();
    g_destroyed->in_handler();
}

class TwCallDuringDestroyTest : public ::testing::TestWithParam<CallDuringDestroy> {};

TEST_P(TwCallDuringDestroyTest, FromTheRunningHandler) {
    const CallDuringDestroy &c = GetParam();
    // The destroying thread owns the wheel.
    qel_tw *w = (c.typed ? make_wheel(8, 100, QEL_TW_MODE_TYPED, 8) : make_wheel(1, 63)).release();
    ASSERT_NE(w, nullptr);
    Wheels ws{c.typed ? nullptr : w, c.typed ? w : nullptr, nullptr, {}, {}};
    Destroyed d;
    g_destroyed = &d;
    int rc = -2;
    d.in_handler = [&] { rc = c.call(w, ws); };
    qel_tw_timer held{};
    if (c.typed) {
        ASSERT_EQ(qel_tw_set_handler(w, 1, destroyed_typed), 0);
        qel_tw_timer_basic_set_type(w, &held.base, 1);
        ASSERT_EQ(qel_tw_timer_basic_start(w, &held.base, 1), 0);
    } else {
        ASSERT_EQ(qel_tw_timer_start(
                      w, &held, 1,
                      [](qel_tw *, qel_tw_timer *t, void *) { destroyed_typed(&t->base); },
                      nullptr),
                  0);
    }
    std::thread ticker([w] { qel_tw_tick(w); });
    ASSERT_TRUE(d.entered.wait());
    // Nothing orders the destroy, which then waits for the handler, before
    // the handler's call.
    std::atomic<pid_t> tid{0};
    std::thread destroyer([&] {
        tid = qel::test::thread_tid();
        qel_tw *mine = w;
        qel_tw_destroy_wheel(&mine);
    });
    ASSERT_TRUE(qel::test::eventually(
        [&] { return tid.load() != 0 && qel::test::blocked_on_futex(tid.load()); }));
    d.release.open();
    ticker.join();
    destroyer.join();
    if (c.result >= 0) {
        EXPECT_EQ(rc, c.result);
    }
    EXPECT_FALSE(qel_tw_timer_running(&ws.timer));
    EXPECT_FALSE(qel_tw_timer_basic_running(&ws.basic));
}

std::vector<CallDuringDestroy> calls_during_destroy() {
    return {
        {"TimerStart", false, EINVAL,
         [](qel_tw *w, Wheels &ws) { return qel_tw_timer_start(w, &ws.timer, 1, cb, nullptr); }},
        {"TimerStartJittered", false, EINVAL,
         [](qel_tw *w, Wheels &ws) {
             return qel_tw_timer_start_jittered(w, &ws.timer, 4, 50, cb, nullptr);
         }},
        {"TimerStopR", false, -1,
         [](qel_tw *w, Wheels &ws) {
             qel_tw_timer_stop_r(w, &ws.timer);
             return -1;
         }},
        {"TimerRemaining", false, 0,
         [](qel_tw *w, Wheels &ws) { return int(qel_tw_timer_remaining(w, &ws.timer)); }},
        {"BasicStart", true, EINVAL,
         [](qel_tw *w, Wheels &ws) { return qel_tw_timer_basic_start(w, &ws.basic, 1); }},
        {"BasicStartJittered", true, EINVAL,
         [](qel_tw *w, Wheels &ws) {
             return qel_tw_timer_basic_start_jittered(w, &ws.basic, 4, 50);
         }},
        {"SetHandler", true, 0,
         [](qel_tw *w, Wheels &) { return qel_tw_set_handler(w, 2, destroyed_typed); }},
        {"LoadTable", true, 0,
         [](qel_tw *w, Wheels &) {
             const qel_tw_handler_entry table[] = {{1, destroyed_typed}, {0, nullptr}};
             return qel_tw_load_table(w, table);
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Calls, TwCallDuringDestroyTest,
                         ::testing::ValuesIn(calls_during_destroy()),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Stops while a handler runs on another thread ----------------------------

// How a due timer reaches its handler.
enum class Delivery { kCallback, kGlobalHandler, kTableHandler };

const char *name_of(Delivery d) {
    switch (d) {
        case Delivery::kCallback: return "Callback";
        case Delivery::kGlobalHandler: return "GlobalHandler";
        default: return "TableHandler";
    }
}
std::string delivery_name(const ::testing::TestParamInfo<Delivery> &info) {
    return name_of(info.param);
}
void PrintTo(Delivery d, std::ostream *os) { *os << name_of(d); }

// A handler that restarts its timer for the next tick, then holds its thread
// until released.
struct Held {
    qel_tw *wheel = nullptr;
    qel_tw_timer timer{};
    bool typed = false;
    qel::test::Latch entered, release;
    std::atomic<int> calls{0};
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> handler_returned{0};
    std::atomic<uint64_t> stop_returned{0};

    void restart() {
        if (typed)
            qel_tw_timer_basic_start(wheel, &timer.base, wheel->granularity);
        else
            qel_tw_timer_start(wheel, &timer, 1, on_callback, this);
    }
    void run() {
        ++calls;
        restart();
        entered.open();
        release.wait();
        handler_returned = ++seq;
    }
    static void on_callback(qel_tw *, qel_tw_timer *, void *ctx) { static_cast<Held *>(ctx)->run(); }
};

Held *g_held = nullptr;  // typed handlers get the timer alone
void held_typed(qel_tw_timer_basic *) { g_held->run(); }

class TwStopWaitsTest : public ::testing::TestWithParam<Delivery> {};

// A stop on another thread than the handler's returns only once the handler
// has returned, also when the handler restarted the timer meanwhile: the
// timer is then stopped and never called again.
TEST_P(TwStopWaitsTest, ForTheHandlerUnderWay) {
    Held h;
    g_held = &h;
    Wheel w;
    if (GetParam() == Delivery::kCallback) {
        w = make_wheel(1, 63);
        h.wheel = w.get();
        h.restart();
    } else {
        const bool global = GetParam() == Delivery::kGlobalHandler;
        w = make_wheel(2, 128, QEL_TW_MODE_TYPED, 2, global ? held_typed : nullptr);
        h.wheel = w.get();
        h.typed = true;
        if (!global) {
            ASSERT_EQ(qel_tw_set_handler(w.get(), 1, held_typed), 0);
        }
        qel_tw_timer_basic_set_type(w.get(), &h.timer.base, 1);
        h.restart();
    }
    std::thread ticker([&] { qel_tw_tick(w.get()); });
    ASSERT_TRUE(h.entered.wait());
    std::atomic<pid_t> tid{0};
    std::thread stopper([&] {
        tid = qel::test::thread_tid();
        if (h.typed)
            qel_tw_timer_basic_stop_r(w.get(), &h.timer.base);
        else
            qel_tw_timer_stop_r(w.get(), &h.timer);
        h.stop_returned = ++h.seq;
    });
    // The stop has returned, or waits.
    ASSERT_TRUE(qel::test::eventually([&] {
        return h.stop_returned.load() != 0 ||
               (tid.load() != 0 && qel::test::blocked_on_futex(tid.load()));
    }));
    h.release.open();
    stopper.join();
    ticker.join();
    EXPECT_LT(h.handler_returned.load(), h.stop_returned.load());
    EXPECT_FALSE(qel_tw_timer_basic_running(&h.timer.base));
    for (int i = 0; i < 300; ++i) qel_tw_tick(w.get());
    EXPECT_EQ(h.calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, TwStopWaitsTest,
                         ::testing::Values(Delivery::kCallback, Delivery::kGlobalHandler,
                                           Delivery::kTableHandler),
                         delivery_name);

// A stop that meets its timer just taken by a tick on another thread, before
// its handler is called or while it runs, returns after the handler: the
// handler, which looks for the stop's return a while, never sees it.
TEST(TwThreads, StopRacingExpiryReturnsAfterTheHandler) {
    Wheel w = make_wheel(1, 63);
    struct Race {
        std::atomic<bool> stopped{false};
        std::atomic<int> calls{0};
        std::atomic<int> late{0};
    } r;
    qel_tw_timer t{};
    auto handler = [](qel_tw *, qel_tw_timer *, void *ctx) {
        auto *race = static_cast<Race *>(ctx);
        for (int i = 0; i < 64 && !race->stopped.load(); ++i) std::this_thread::yield();
        if (race->stopped.load()) ++race->late;
        ++race->calls;
    };
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load()) qel_tw_tick(w.get());
    });
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        r.stopped = false;
        ASSERT_EQ(qel_tw_timer_start(w.get(), &t, 1, handler, &r), 0);
        while (qel_tw_timer_running(&t)) {
        }
        qel_tw_timer_stop_r(w.get(), &t);
        r.stopped = true;
        ASSERT_TRUE(qel::test::eventually([&] { return r.calls.load() == i + 1; }));
    }
    done = true;
    ticker.join();
    EXPECT_EQ(r.late.load(), 0) << "handlers that ran after their stop, of " << kRounds;
}

// Two ticks of one wheel on two threads run two handlers side by side; each
// stops the other's timer and then its own. A stop from inside a handler of
// the wheel does not wait, so neither waits for the other.
TEST(TwThreads, HandlersStoppingEachOtherDoNotWait) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            Wheel w = make_wheel(1, 63);
            struct Pair {
                qel_tw_timer a{}, b{};
                qel::test::Latch a_in, b_in;
            } p;
            auto on_a = [](qel_tw *wheel, qel_tw_timer *self, void *ctx) {
                auto *pr = static_cast<Pair *>(ctx);
                pr->a_in.open();
                EXPECT_TRUE(pr->b_in.wait());
                qel_tw_timer_stop_r(wheel, &pr->b);
                qel_tw_timer_stop_r(wheel, self);
            };
            auto on_b = [](qel_tw *wheel, qel_tw_timer *self, void *ctx) {
                auto *pr = static_cast<Pair *>(ctx);
                pr->b_in.open();
                qel_tw_timer_stop_r(wheel, &pr->a);
                qel_tw_timer_stop_r(wheel, self);
            };
            ASSERT_EQ(qel_tw_timer_start(w.get(), &p.a, 1, on_a, &p), 0);
            ASSERT_EQ(qel_tw_timer_start(w.get(), &p.b, 2, on_b, &p), 0);
            std::thread first([&] { qel_tw_tick(w.get()); });
            ASSERT_TRUE(p.a_in.wait());
            std::thread second([&] { qel_tw_tick(w.get()); });
            second.join();
            first.join();
            EXPECT_FALSE(qel_tw_timer_running(&p.a));
            EXPECT_FALSE(qel_tw_timer_running(&p.b));
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

}  // namespace
