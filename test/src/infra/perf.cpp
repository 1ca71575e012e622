// Performance measurements, figure lines and data sets of two samples.
#include "out_buffer.h"
#include "perf.h"
#include "report.h"

#include <qel/qel_time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pym {

namespace {

// Times a stretch of a test and either prints it as one figure line or pairs it with a second
// sample to compare throughput. The start call keeps the texts, flag and start time in the calling
// thread's run record. The stop call turns them into a sample and, when a data set was named,
// stores it in the suite's list of these records. A second sample goes on to the check if exactly
// one of the two has flag 0. The suite's mutex covers the storing, while the check works on copies
// after the unlock.
struct DataSet {
    // Must stay the first member: queue pointers are cast straight to DataSet, and a dequeued one
    // is passed to free.
    qel_queue_elem link;
    char name[kPerfTextMax + 1];
    char unit[kPerfTextMax];
    int samples;
    Sample sample[2];
};

// Operations per second. A time of 0 ms counts as 1 ms, which avoids a division by zero: 500
// operations give 500000 at 0 ms and 125000 at 4 ms.
uint64_t throughput(const Sample &s) { return s.ms < 2 ? s.count * 1000 : s.count * 1000 / s.ms; }

// The caller must hold the suite's mutex, since the walk follows the links of a shared queue.
DataSet *find_data_set(pym_suite_ *s, const char *name) {
    for (auto *ds = static_cast<DataSet *>(s->data_sets.head); ds;
         ds = static_cast<DataSet *>(qel_queue_get_next(ds)))
        if (std::strncmp(ds->name, name, kPerfTextMax) == 0) return ds;
    return nullptr;
}

void copy_text(char *dst, size_t size, const char *src) {
    std::snprintf(dst, size, "%s", src ? src : "");
}

}  // namespace

// The divisions round down: 5000 operations in 20 ms give 250000/sec and 4 usec/op.
void figure_line(char *buf, size_t size, uint64_t count, const char *unit, uint64_t ms) {
    // usec/op is 0 for no operation in either form.
    const unsigned long long per_op = count ? ms * 1000 / count : 0;
    if (ms >= 2)
        std::snprintf(buf, size, "%llu %s in %llu ms (%llu/sec, %llu usec/op)",
                      static_cast<unsigned long long>(count), unit,
                      static_cast<unsigned long long>(ms),
                      static_cast<unsigned long long>(count * 1000 / ms), per_op);
    else
        std::snprintf(buf, size, "%llu %s in less than 1 ms (over %llu/sec, %llu usec/op)",
                      static_cast<unsigned long long>(count), unit,
                      static_cast<unsigned long long>(count * 1000), per_op);
}

// Writes ref and alt only for kCompare. A set takes two samples at most; a later one is dropped
// with kFull.
StoreResult pds_store(pym_suite_ *s, const char *name, const char *unit, const Sample &sample,
                      Sample *ref, Sample *alt) {
    pthread_mutex_lock(&s->mutex);
    StoreResult result = StoreResult::kStored;
    DataSet *ds = find_data_set(s, name);
    if (!ds) {
        // The zeroed memory makes the sample count start at 0.
        ds = static_cast<DataSet *>(std::calloc(1, sizeof(DataSet)));
        if (ds) {
            copy_text(ds->name, sizeof ds->name, name);
            copy_text(ds->unit, sizeof ds->unit, unit);
            qel_queue_enqueue(&s->data_sets, ds);
        }
    }
    if (!ds) {
        result = StoreResult::kNoMemory;
    } else if (ds->samples == 2) {
        result = StoreResult::kFull;
    } else {
        ds->sample[ds->samples++] = sample;
        // Flag 0 marks the reference, so the samples may arrive in either order. Two of the same
        // sort stay uncompared and return kStored.
        if (ds->samples == 2 && ((ds->sample[0].flag == 0) != (ds->sample[1].flag == 0))) {
            const bool first_is_ref = ds->sample[0].flag == 0;
            *ref = ds->sample[first_is_ref ? 0 : 1];
            *alt = ds->sample[first_is_ref ? 1 : 0];
            result = StoreResult::kCompare;
        }
    }
    pthread_mutex_unlock(&s->mutex);
    return result;
}

// Takes no lock, so no other thread may still be using the suite's data sets.
void pds_free(pym_suite_ *s) {
    while (void *ds = qel_queue_dequeue(&s->data_sets)) std::free(ds);
}

void pds_check(const char *name, const Sample &ref, const Sample &alt, const char *unit) {
    const uint64_t r = throughput(ref);
    const uint64_t a = throughput(alt);
    OutBuffer out;
    char figure[512];
    out.add("COMP PERF %s\n", name);
    figure_line(figure, sizeof figure, ref.count, unit, ref.ms);
    out.add("     REF %s: %s\n", ref.description, figure);
    figure_line(figure, sizeof figure, alt.count, unit, alt.ms);
    out.add("     ALT %s: %s", alt.description, figure);
    if (r == 0) {
        // A reference without operations gives no percentage and no limit.
        out.add("\n");
        out.flush();
        return;
    }
    // Signed 128-bit arithmetic keeps a slower alternative negative and the product from
    // overflowing: 900 against 1000 gives -10.
    const auto diff = (static_cast<__int128>(a) - static_cast<__int128>(r)) * 100 / r;
    out.add(" => %+lld%%\n", static_cast<long long>(diff));
    out.flush();
    const int d = alt.flag;
    // The alternative's flag is the limit in percent. With a reference of 1000, flag -10 logs an
    // error below 900 and flag 20 logs one above 1200.
    const __int128 limit = static_cast<__int128>(100 + d) * r / 100;
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (d <= 0 && static_cast<__int128>(a) < limit)
        own_log_error("pds_check", "Alt throughput (%llu) is over %d%% below the ref throughput (%llu)",
                      ull(a), d, ull(r));
    if (d > 0 && static_cast<__int128>(a) > limit)
        own_log_error("pds_check", "Alt throughput (%llu) is over %d%% past the ref throughput (%llu)",
                      ull(a), d, ull(r));
}

}  // namespace pym

using namespace pym;

PYM_API uint64_t pym_get_time(void) {
    timespec now{};
    uint64_t ms = 0;
    qel_time_get_timespec(&now);
    qel_time_timespec_to_msec64(&now, &ms);
    return ms;
}

PYM_API void pym_sleep(uint32_t ms) { qel_time_sleep(ms); }

PYM_API void pym_start_perf(const char *description) { pym_start_pds(description, nullptr, 0); }

// A record holds one measurement, so a second start before the stop replaces the first.
PYM_API void pym_start_pds(const char *description, const char *data_set, int flag) {
    pym_run_record_ *rec = record_or_warn("pym_start_pds");
    if (!rec) return;
    if (!description) std::printf("Warning: pym_start_perf() called with null desc\n");
    pym_perf &p = rec->perf;
    copy_text(p.description, sizeof p.description, description);
    copy_text(p.data_set, sizeof p.data_set, data_set);
    p.flag = flag;
    p.running = true;
    // Read last, so the copying above is not measured.
    p.start_ms = pym_get_time();
}

PYM_API void pym_stop_perf_(const char *unit, uint64_t count, const char *, const char *, int) {
    // Read first, so the record lookup is not measured.
    const uint64_t now = pym_get_time();
    pym_run_record_ *rec = record_or_warn("pym_stop_perf_");
    if (!rec) return;
    pym_perf &p = rec->perf;
    if (!p.running) {
        std::printf("pym_stop_perf: called without an qel_start_perf()\n");
        return;
    }
    p.running = false;
    if (!unit) unit = "";
    Sample sample{};
    copy_text(sample.description, sizeof sample.description, p.description);
    sample.count = count;
    sample.ms = now - p.start_ms;
    sample.flag = p.flag;
    p.description[0] = '\0';
    pym_suite_ *s = rec->tc->suite;
    // An empty name means no data set: the figure is printed at once, unless the suite is quiet,
    // and not stored.
    if (!p.data_set[0]) {
        if (s->verbosity > 0) {
            char figure[512];
            figure_line(figure, sizeof figure, count, unit, sample.ms);
            std::printf("PERF %s:\n     %s\n", sample.description, figure);
        }
        return;
    }
    Sample ref{};
    Sample alt{};
    switch (pds_store(s, p.data_set, unit, sample, &ref, &alt)) {
    case StoreResult::kStored: break;
    case StoreResult::kCompare: pds_check(p.data_set, ref, alt, unit); break;
    case StoreResult::kFull:
        own_log_error("pds_store", "Already 2 samples for performance data set %s", p.data_set);
        break;
    case StoreResult::kNoMemory:
        own_check_failed("pds_store", kFailCondition, "PYM pds alloc failed");
        break;
    }
}
