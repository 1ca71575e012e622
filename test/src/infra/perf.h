// Performance data sets of a suite: two samples compared by throughput.
#pragma once

#include "run_record.h"

namespace pym {

struct Sample {
    char description[kPerfTextMax];
    uint64_t count;
    uint64_t ms;
    int flag;
};
enum class StoreResult { kStored, kCompare, kFull, kNoMemory };
// Keeps a sample under the suite's mutex; kCompare hands back both samples.
StoreResult pds_store(pym_suite_ *s, const char *name, const char *unit, const Sample &sample,
                      Sample *ref, Sample *alt);
void pds_free(pym_suite_ *s);
// "%llu %s in ..." into buf.
void figure_line(char *buf, size_t size, uint64_t count, const char *unit, uint64_t ms);
void pds_check(const char *name, const Sample &ref, const Sample &alt, const char *unit);

}  // namespace pym
