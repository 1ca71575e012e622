// One qualifier regexp group (SaveMatches all, two variables with
// conditions) over a 1 MiB command output of 10,000 matching lines:
// ds_regexp_repeat_match beside PCRE2 (JIT) making the same rounds with the
// same captures, conditions and values buffer. "regexec_floor" is the limit:
// one regexec pass that only finds the matches.
#include <benchmark/benchmark.h>

#if defined(QEL_BENCH_HAVE_PCRE2)
// Has to come before the include: the header uses it to map the generic function and type names to
// the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

#include <regex.h>

#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ds/model/info.h"
#include "ds/parse/parse.h"
#include "ds/run/qualify.h"

namespace {

// Shared by all the contenders, so it must mean the same as a POSIX extended expression and in
// PCRE2. Groups 2 and 3 are the error counts that the variables capture.
const char *kPattern = "Interface ([^ ]+) is up, input errors ([0-9]+), output errors ([0-9]+)";

const std::string &output() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < (1u << 20) - 120; ++i)
            t += "Interface GigabitEthernet" + std::to_string(i % 48) + "/" + std::to_string(i) + " is up, input errors " +
                 std::to_string(i % 97) + ", output errors " + std::to_string(i % 89) + "   padding padding padding\n";
        return t;
    }();
    return text;
}

std::string el(const std::string &name, const std::string &text, const std::string &attrs = "") {
    return "<ds:" + name + attrs + ">" + text + "</ds:" + name + ">";
}

// The regexp group is obtained by parsing a small document, so the measured call works on a group
// built by the real parser. Index 2 and 3 name the capture groups of kPattern.
void qel(benchmark::State &state) {
    const std::string doc =
        "<?xml version=\"1.0\"?>\n<ds:DiagnosticSignatures>" + el("SignatureID", "1") +
        el("EventSignature",
           el("Command", "show interfaces") + el("RegexpMatch", "", " SaveMatches=\"all\"") + el("Regexp", kPattern) +
               el("RegexpVar", "ds_in", " Index=\"2\" Operator=\"ge\" Value=\"0\"") +
               el("RegexpVar", "ds_out", " Index=\"3\" Operator=\"lt\" Value=\"100000\""),
           " eTag=\"e\" Type=\"syslog\"") +
        "</ds:DiagnosticSignatures>";
    ch_set_debug_flag(0);  // the full values buffer is traced at every round otherwise
    ds_info_t *info = call_home_ds_info_create();
    if (call_home_ds_xml_parse(info, doc.c_str()) != 0) {
        state.SkipWithError("parse failed");
        return;
    }
    // Peeking leaves the group in the queue, so it still belongs to info and must not be used
    // after info is freed.
    auto *g = static_cast<ds_regexp_group_t *>(qel_queue_peek_head(&info->content->event_sigs[0].qualify.regexp_groups));
    const std::string &text = output();
    for (auto _ : state) {
        // Empties the buffers before each pass; left full from the previous one, they would make
        // later iterations do less copying than the first.
        for (uint32_t i = 0; i < g->var_cnt; ++i) g->vars[i]->values[0] = '\0';
        int outcome = 0;
        ds_regexp_repeat_match(g, text.c_str(), &outcome);
        benchmark::DoNotOptimize(outcome);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    call_home_ds_info_free(info);
}

#if defined(QEL_BENCH_HAVE_PCRE2)
// The values buffer as the engine keeps it: each passing value and ';'
// while 128 more bytes fit in 1024.
void keep(char (&values)[1024], const char *v, size_t n) {
    const size_t used = strnlen(values, sizeof values);
    // Once more than 896 bytes are used the value is dropped, but the length scan above is still
    // paid for every later match.
    if (used + 128 > sizeof values) return;
    if (n > 127) n = 127;
    std::memcpy(values + used, v, n);
    values[used + n] = ';';
    values[used + n + 1] = '\0';
}

void pcre2(benchmark::State &state) {
    int err = 0;
    PCRE2_SIZE erroff = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0, &err, &erroff,
                                   nullptr);
    // pcre2_match picks up the compiled machine code by itself, so the loop below needs no
    // separate call for it.
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    const std::string &text = output();
    const auto *subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    char in[1024], out[1024];
    for (auto _ : state) {
        in[0] = out[0] = '\0';
        size_t pos = 0;
        int rounds = 0;
        // A match returns a positive count, here 4 for the whole match and three groups; no match
        // is negative and ends the pass.
        while (pos < text.size() && pcre2_match(re, subject, text.size(), pos, 0, md, nullptr) > 0) {
            const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
            ++rounds;
            char a[128], b[128];
            // Group k lies between ov[2k] and ov[2k + 1], so group 2 is at 4 and 5 and group 3 at
            // 6 and 7. Cutting at 127 leaves room for the terminator that atoll needs.
            const size_t na = ov[5] - ov[4] < 127 ? ov[5] - ov[4] : 127, nb = ov[7] - ov[6] < 127 ? ov[7] - ov[6] : 127;
            std::memcpy(a, text.data() + ov[4], na);
            a[na] = '\0';
            std::memcpy(b, text.data() + ov[6], nb);
            b[nb] = '\0';
            // Repeats the conditions of the signature, ge 0 and lt 100000. Both must pass before
            // either value is kept.
            if (na > 0 && nb > 0 && std::atoll(a) >= 0 && std::atoll(b) < 100000) {
                keep(in, a, na);
                keep(out, b, nb);
            }
            // Goes on at the end of the match. The extra step would keep an empty match from
            // repeating forever; kPattern itself cannot match empty.
            pos = ov[1] + (ov[1] == ov[0] ? 1 : 0);
        }
        benchmark::DoNotOptimize(rounds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    pcre2_match_data_free(md);
    pcre2_code_free(re);
}
BENCHMARK(pcre2)->Name("qualify_1m:pcre2")->Unit(benchmark::kMillisecond);
#endif

void regexec_floor(benchmark::State &state) {
    regex_t re;
    // In basic syntax the bare parentheses would be literal characters, so the pattern needs the
    // extended flag.
    regcomp(&re, kPattern, REG_EXTENDED);
    const std::string &text = output();
    for (auto _ : state) {
        size_t pos = 0;
        int rounds = 0;
        regmatch_t m[1];
        while (pos < text.size()) {
            // With REG_STARTEND the range to search is read from m[0], which regexec overwrites
            // with the result, so both ends are set anew each round. It also spares regexec from
            // measuring the rest of the text every time.
            m[0].rm_so = static_cast<regoff_t>(pos);
            m[0].rm_eo = static_cast<regoff_t>(text.size());
            if (regexec(&re, text.c_str(), 1, m, REG_STARTEND) != 0) break;
            ++rounds;
            // Offsets count from the start of the string, not from rm_so, so the end serves as the
            // next start unchanged.
            pos = static_cast<size_t>(m[0].rm_eo);
        }
        benchmark::DoNotOptimize(rounds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    regfree(&re);
}

}  // namespace

BENCHMARK(qel)->Name("qualify_1m:qel")->Unit(benchmark::kMillisecond);
BENCHMARK(regexec_floor)->Name("qualify_1m:regexec_floor")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
