// Cron entries beside a simple reference a user might write: fields parsed
// with std::istringstream into std::set<int>, the same day rule, the same
// local-time conversion per test. Two cases: the next firing of ten typical
// strings (minute steps from a fixed start until a hit) and one minute pulse
// over 10,000 registrations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cron/cron.h"

namespace {

// The pulse benchmarks index this table with i % 10 and the benchmark names say 10, so the length
// must stay ten. Each string must also fire at some time, since next_fire has no step limit.
const char *const kStrings[] = {"*/15 * * * *",   "0 9 * * Mon-Fri", "30 2 * * *",   "0 0 1 * *",
                                "0 */4 * * *",    "15,45 8-18 * * 1-5", "0 0 * * 0", "5 4 * * sun",
                                "0 22 * * 1-5",   "0 0 1 1 *"};

// The reference: one std::set per field.
struct RefEntry {
    std::set<int> minute, hour, dom, month, dow;
    bool dom_star = false, dow_star = false;
};

// Names match without regard to case and give their index plus low: "jan" is 0 + 1 = 1, "sun" is 0
// + 0 = 0. Other words go to atoi.
int ref_value(const std::string &word, const char *const *names, int count, int low) {
    for (int i = 0; names != nullptr && i < count; ++i) {
        if (strcasecmp(word.c_str(), names[i]) == 0) return i + low;
    }
    return std::atoi(word.c_str());
}

std::set<int> ref_field(const std::string &text, int low, int high,
                        const char *const *names = nullptr, int count = 0) {
    std::set<int> out;
    std::istringstream list(text);
    std::string range;
    while (std::getline(list, range, ',')) {
        int step = 1;
        // The step is cut off first, so that what is left compares equal to "*" or parses as a
        // range.
        if (const auto slash = range.find('/'); slash != std::string::npos) {
            step = std::atoi(range.c_str() + slash + 1);
            range.resize(slash);
        }
        int first = low, last = high;
        if (range != "*") {
            const auto dash = range.find('-');
            first = ref_value(range.substr(0, dash), names, count, low);
            last = dash == std::string::npos ? first
                                             : ref_value(range.substr(dash + 1), names, count, low);
        }
        for (int v = first; v <= last; v += step) out.insert(v);
    }
    return out;
}

const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};
// Same order as tm_wday, with Sunday at 0.
const char *const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

RefEntry ref_parse(const char *text) {
    std::istringstream in(text);
    std::string f[5];
    for (auto &s : f) in >> s;
    RefEntry e;
    e.minute = ref_field(f[0], 0, 59);
    e.hour = ref_field(f[1], 0, 23);
    e.dom = ref_field(f[2], 1, 31);
    e.month = ref_field(f[3], 1, 12, kMonths, 12);
    e.dow = ref_field(f[4], 0, 7, kDays, 7);
    // Sunday may be written 0 or 7, but tm_wday only gives 0 to 6.
    if (e.dow.count(7)) e.dow.insert(0);
    e.dom_star = f[2][0] == '*';
    e.dow_star = f[4][0] == '*';
    return e;
}

bool ref_hit(const timespec &t, const RefEntry &e) {
    tm local{};
    if (localtime_r(&t.tv_sec, &local) == nullptr) return false;
    if (!e.minute.count(local.tm_min) || !e.hour.count(local.tm_hour) ||
        !e.month.count(local.tm_mon + 1))
        return false;
    const bool d = e.dom.count(local.tm_mday) > 0, w = e.dow.count(local.tm_wday) > 0;
    // With a star in either day field both must match, so "0 0 1 * *" fires on the 1st whatever
    // the weekday. With both restricted, one match is enough.
    return e.dom_star || e.dow_star ? d && w : d || w;
}

// 2024-03-05 10:17 UTC, a Tuesday.
constexpr time_t kStart = 1709633820;

template <typename Entry, typename Hit>
long next_fire(const Entry &e, Hit hit) {
    timespec t{kStart, 0};
    long steps = 0;
    while (!hit(t, e)) {
        t.tv_sec += 60;
        ++steps;
    }
    return steps;
}

void set_zone() {
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself. With UTC, kStart is 10:17 local on every machine
    // and no clock change alters the step counts.
    tzset();
}

void next_fire_qel(benchmark::State &state) {
    set_zone();
    std::vector<ch_cron_entry> entries;
    for (const char *s : kStrings) {
        ch_cron_entry e{};
        if (ch_load_cron_entry(s, &e) != 0) state.SkipWithError(s);
        entries.push_back(e);
    }
    for (auto _ : state) {
        for (const auto &e : entries) {
            // Adapts the C call, which takes pointers, to the hit(t, e) form that ref_hit already
            // has.
            benchmark::DoNotOptimize(next_fire(e, [](const timespec &t, const ch_cron_entry &x) {
                return ch_is_timespec_hit_cron_entry(&t, &x) != 0;
            }));
        }
    }
}

void next_fire_std_set(benchmark::State &state) {
    set_zone();
    std::vector<RefEntry> entries;
    for (const char *s : kStrings) entries.push_back(ref_parse(s));
    for (auto _ : state) {
        for (const auto &e : entries) benchmark::DoNotOptimize(next_fire(e, ref_hit));
    }
}

constexpr int kRegistrations = 10000;

void pulse_qel(benchmark::State &state) {
    set_zone();
    std::vector<ch_cron_entry> entries(kRegistrations);
    for (int i = 0; i < kRegistrations; ++i) ch_load_cron_entry(kStrings[i % 10], &entries[i]);
    // No string in the table lists minute 17, so this pulse measures misses: hits stays 0.
    const timespec now{kStart, 0};
    for (auto _ : state) {
        int hits = 0;
        for (const auto &e : entries)
            hits += static_cast<int>(ch_is_timespec_hit_cron_entry(&now, &e));
        benchmark::DoNotOptimize(hits);
    }
}

void pulse_std_set(benchmark::State &state) {
    set_zone();
    std::vector<RefEntry> entries;
    for (int i = 0; i < kRegistrations; ++i) entries.push_back(ref_parse(kStrings[i % 10]));
    const timespec now{kStart, 0};
    for (auto _ : state) {
        int hits = 0;
        // Each test converts the time again, then ends at the minute lookup, the first one in
        // ref_hit.
        for (const auto &e : entries) hits += ref_hit(now, e);
        benchmark::DoNotOptimize(hits);
    }
}

// Parsing the ten strings, for scale.
void parse_qel(benchmark::State &state) {
    for (auto _ : state) {
        for (const char *s : kStrings) {
            ch_cron_entry e{};
            benchmark::DoNotOptimize(ch_load_cron_entry(s, &e));
        }
    }
}

void parse_std_set(benchmark::State &state) {
    for (auto _ : state) {
        for (const char *s : kStrings) benchmark::DoNotOptimize(ref_parse(s));
    }
}

BENCHMARK(next_fire_qel)->Name("cron_next_fire_10:qel");
BENCHMARK(next_fire_std_set)->Name("cron_next_fire_10:std_set");
BENCHMARK(pulse_qel)->Name("cron_pulse_10000:qel");
BENCHMARK(pulse_std_set)->Name("cron_pulse_10000:std_set");
BENCHMARK(parse_qel)->Name("cron_parse_10:qel");
BENCHMARK(parse_std_set)->Name("cron_parse_10:std_set");

}  // namespace

BENCHMARK_MAIN();
