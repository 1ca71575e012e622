// Result segments of concurrent folders and the failure summary in a slot.
#pragma once

#include "out_buffer.h"
#include "suite.h"

#include <qel/qel_shm.h>

#include <cstddef>
#include <cstdint>

namespace pym {

inline constexpr size_t kSlotSize = sizeof(pym_results_slot);
// An entry is written only while the bytes in use and the entry leave room
// for the end bytes within this many.
inline constexpr size_t kSummaryBudget = 1024;

class ResultSegment {
public:
    ResultSegment() = default;
    ~ResultSegment() { destroy(); }
    ResultSegment(const ResultSegment &) = delete;
    ResultSegment &operator=(const ResultSegment &) = delete;

    // Creates a fresh segment of slots for the folder's tasks: 0 or the
    // error number (after printing the error line).
    int create(size_t slots);
    // Closes and unlinks it.
    void destroy();
    bool ready() const { return seg_.addr != nullptr; }
    const char *name() const { return name_; }
    // The slot, or NULL outside the segment.
    pym_results_slot *slot(int index) const;

private:
    qel_shm_segment seg_{};
    size_t slots_ = 0;
    char name_[64] = {};
};

// Encodes the suite's queued failure reports into a summary of
// PYM_RESULTS_SUMMARY_SIZE bytes: the bytes in use (report.cpp).
uint32_t summary_encode(pym_suite_ *s, uint8_t *out);
namespace summary_detail {
// Writes one entry at out + used: its bytes, or 0 when it does not fit.
size_t encode_entry(uint8_t *out, size_t used, const char *path, const char *file, int line,
                    const char *function, const char *condition);
}  // namespace summary_detail

// Where a summary came from.
struct SummarySource {
    int proc;
    pid_t pid;          // a local process when node_text is NULL
    const char *node_text;
};

// Prints each entry of a summary read from outside, within len bytes (and
// the summary's size), stopping at an entry that does not parse.
void summary_print(OutBuffer &out, const uint8_t *summary, size_t len, const SummarySource &src);

// Queues a copy of a child's summary as a report for the closing summary
// (report.cpp); len is bounded to the summary's size.
void queue_child_report(pym_suite_ *s, const uint8_t *summary, uint32_t len,
                        const SummarySource &src);

// The line that opens what is printed of a run in a child process or on a
// node: "\n---- <path>:[SEQ n][PROC n <where>]\n", [SEQ n] only for a seq
// above 0.
void add_child_header(OutBuffer &out, const pym_test_case_ *tc, int seq, int proc,
                      const char *where);
// The verdict of such a run with its four figure lines.
void add_child_summary(OutBuffer &out, uint32_t executed, uint32_t failed, uint32_t checkpoints,
                       uint64_t elapsed_ms);

// Fills the slot that the command line names at the end of a child's run:
// false when there is none to fill.
bool results_fill_own_slot(pym_suite_ *s);

}  // namespace pym
