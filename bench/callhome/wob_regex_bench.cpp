// Subscription patterns as the event manager runs them: admitted, compiled
// once with the platform's POSIX engine, then matched against 256-byte
// syslog lines. Beside std::regex (extended grammar), which a user might
// pick instead. The cases are ordinary patterns and the costliest forms the
// admission lets through; each line matches nowhere, so every pattern runs
// over the whole line. std::regex backtracks: the last two cases take it
// minutes, so it runs only the others. Also the admission check itself,
// beside the compile it comes before.
#include <benchmark/benchmark.h>

#include <regex.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "common/regex_admission.h"

namespace {

const char *const kPatterns[] = {
    "%SYS-5-CONFIG_I",                // 0: a literal
    "^LINK-3-UPDOWN.*",               // 1: anchored
    "(LINK|LINEPROTO)-[35]-UPDOWN",   // 2: alternation
    "[[:digit:]]+ [[:alpha:]]*x$",    // 3: classes
    "([0-9]{1,3}\\.){3}[0-9]{1,3}z",  // 4: nested counts
    ".{1,255}#",                      // 5: the largest count admitted
    "((.{1,2}){1,2}.{1,4}){1,4}#",    // 6: the largest nest admitted
    "(.*a.*b.*c.*d.*e.*f)#",          // 7: many stars
};

std::string line() {
    std::string s = "*Dec 19 13:55:57.501: %LINEPROTO-5-UPDOWN: Line protocol on Interface ";
    while (s.size() < 256) s += "GigabitEthernet0/1, changed state to up; ";
    s.resize(256);
    return s;
}

void match_qel(benchmark::State &state) {
    const char *p = kPatterns[state.range(0)];
    if (wob::common::regex_refusal(p) != nullptr) {
        state.SkipWithError("refused");
        return;
    }
    regex_t re;
    if (regcomp(&re, p, REG_EXTENDED | REG_NOSUB) != 0) {
        state.SkipWithError("does not compile");
        return;
    }
    const std::string text = line();
    for (auto _ : state) benchmark::DoNotOptimize(regexec(&re, text.c_str(), 0, nullptr, 0));
    regfree(&re);
}

void match_std(benchmark::State &state) {
    const std::regex re(kPatterns[state.range(0)], std::regex::extended | std::regex::nosubs);
    const std::string text = line();
    for (auto _ : state) benchmark::DoNotOptimize(std::regex_search(text, re));
}

void admit_qel(benchmark::State &state) {
    const char *p = kPatterns[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(wob::common::regex_refusal(p));
}

// Compiling is the peer of the admission: it is what the check did alone.
void admit_compile(benchmark::State &state) {
    const char *p = kPatterns[state.range(0)];
    for (auto _ : state) {
        regex_t re;
        if (regcomp(&re, p, REG_EXTENDED | REG_NOSUB) == 0) regfree(&re);
    }
}

}  // namespace

#define REGEX_ARGS ->DenseRange(0, 7)
BENCHMARK(match_qel)->Name("regex_match_256:qel") REGEX_ARGS;
BENCHMARK(match_std)->Name("regex_match_256:std_regex")->DenseRange(0, 5);
BENCHMARK(admit_qel)->Name("regex_admit:qel") REGEX_ARGS;
BENCHMARK(admit_compile)->Name("regex_admit:regcomp") REGEX_ARGS;

BENCHMARK_MAIN();
