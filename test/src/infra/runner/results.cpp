// Result segments of concurrent folders and the failure summary in a slot.
#include "results.h"

#include "report.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pym {

namespace {

// Shared by all segments of this process: with the pid it gives each create() call its own name,
// the first ending in ".1".
std::atomic<uint32_t> g_segment_counter{0};

// Appends one length-prefixed text cut to the entry limit.
size_t put_text(uint8_t *out, const char *text, size_t len) {
    // The length must fit the single byte in front of the text and must not equal
    // PYM_SUMMARY_TRUNCATED, which summary_print looks for at the same position.
    if (len > PYM_SUMMARY_TEXT_MAX) len = PYM_SUMMARY_TEXT_MAX;
    out[0] = static_cast<uint8_t>(len);
    if (len) std::memcpy(out + 1, text, len);
    return len + 1;
}

// encode_entry sizes an entry with this before writing, so it has to cut exactly as put_text does.
size_t cut(size_t len) { return len > PYM_SUMMARY_TEXT_MAX ? PYM_SUMMARY_TEXT_MAX : len; }

// A text of an entry read from outside.
struct Text {
    const char *p;
    int len;
};

// Reads a length byte and its text at *at within [0, end): false when the
// byte is no text length or the text runs past the end.
bool take_text(const uint8_t *buf, size_t end, size_t *at, Text *t) {
    if (*at >= end) return false;
    const size_t len = buf[*at];
    // The text may end exactly at end: with end 10 and *at 6, a length of 3 fits (6 + 1 + 3 = 10)
    // and 4 is refused. On refusal *at stays where it was.
    if (len > PYM_SUMMARY_TEXT_MAX || *at + 1 + len > end) return false;
    t->p = reinterpret_cast<const char *>(buf + *at + 1);
    t->len = static_cast<int>(len);
    *at += 1 + len;
    return true;
}

}  // namespace

int ResultSegment::create(size_t slots) {
    std::snprintf(name_, sizeof name_, "pym_res.%d.%u", static_cast<int>(getpid()),
                  g_segment_counter.fetch_add(1) + 1);
    const size_t length = slots * kSlotSize;
    int rc = EFBIG;
    // The division catches a product that wrapped around, and the upper bound keeps the cast to
    // uint32_t below lossless. A refused size leaves rc at EFBIG.
    if (slots != 0 && length / kSlotSize == slots && length <= UINT32_MAX) {
        // Clears a leftover of the same name, which would make the exclusive open fail.
        qel_shm_unlink(name_);
        // Exclusive: a segment planted under the predictable name after the
        // unlink is refused, not used.
        int existed = 0;
        rc = qel_shm_open_int(name_, static_cast<uint32_t>(length), &seg_, &existed,
                              QEL_SHM_OPEN_EXCL);
        if (rc == 0 && existed) rc = EEXIST;
    }
    if (rc != 0) {
        // A refused segment may still be mapped. Clearing seg_ afterwards keeps ready() false and
        // makes destroy() do nothing.
        if (seg_.addr) qel_shm_close(&seg_);
        seg_ = {};
        std::printf("PYM: error opening shm (%s size %zd) for results from forked processes "
                    "rc=%d (%s)\n",
                    name_, static_cast<ssize_t>(length), rc, std::strerror(rc));
        return rc;
    }
    slots_ = slots;
    return 0;
}

void ResultSegment::destroy() {
    // Makes a second call harmless, as when the destructor follows an explicit destroy().
    if (!seg_.addr) return;
    qel_shm_close(&seg_);
    qel_shm_unlink(name_);
    seg_ = {};
    slots_ = 0;
}

pym_results_slot *ResultSegment::slot(int index) const {
    if (!seg_.addr || index < 0 || static_cast<size_t>(index) >= slots_) return nullptr;
    return static_cast<pym_results_slot *>(seg_.addr) + index;
}

void summary_print(OutBuffer &out, const uint8_t *summary, size_t len, const SummarySource &src) {
    // len comes with the summary, so it can shorten the range read but not extend it past the
    // array.
    const size_t end = len < PYM_RESULTS_SUMMARY_SIZE ? len : PYM_RESULTS_SUMMARY_SIZE;
    size_t at = 0;
    while (at < end) {
        // The mark counts only where an entry would start; inside a text the same byte is plain
        // data.
        if (summary[at] == PYM_SUMMARY_TRUNCATED) {
            out.add("     <truncated summary from node=%s>\n",
                    src.node_text ? src.node_text : "Unknown");
            break;
        }
        Text path, where, condition;
        // Same order as encode_entry writes. All three texts are read before anything is printed,
        // so a broken entry leaves no partial output.
        if (!take_text(summary, end, &at, &path) || !take_text(summary, end, &at, &where) ||
            !take_text(summary, end, &at, &condition))
            break;
        // The texts have no terminator, so each is printed with its length as the precision.
        out.add("%s %.*s:[PROC %d", "----", path.len, path.p, src.proc);
        if (src.node_text)
            out.add(" node=%s]\n", src.node_text);
        else
            out.add(" pid=%d]\n", static_cast<int>(src.pid));
        out.add("     %.*s()\n", where.len, where.p);
        if (condition.len) out.add("     condition(%.*s)\n", condition.len, condition.p);
    }
    out.add("\n");
}

void add_child_header(OutBuffer &out, const pym_test_case_ *tc, int seq, int proc,
                      const char *where) {
    out.add("\n%s %s:", "----", joined_path(tc, ':', false).c_str());
    if (seq > 0) out.add("[SEQ %d]", seq);
    out.add("[PROC %d %s]\n", proc, where);
}

void add_child_summary(OutBuffer &out, uint32_t executed, uint32_t failed, uint32_t checkpoints,
                       uint64_t elapsed_ms) {
    // The verdict rests on failed alone; executed only feeds the rate, rounded down: 3 executed
    // with 1 failed gives 200 / 3 = 66%.
    if (failed > 0)
        out.add("     SUMMARY: FAILED (pass rate=%d%%)\n", pass_rate(executed, failed));
    else
        out.add("     SUMMARY: PASSED\n");
    out.add("Test case(s) executed:%5d\nTest case(s) failed:  %5d\nTotal checkpoints(s): %5d\n"
            "Elapsed time = %llu ms\n",
            static_cast<int>(executed), static_cast<int>(failed), static_cast<int>(checkpoints),
            static_cast<unsigned long long>(elapsed_ms));
}

bool results_fill_own_slot(pym_suite_ *s) {
    if (!s->shm_res) return false;
    qel_shm_segment seg{};
    int existed = 0;
    if (qel_shm_open(s->shm_res, 0, &seg, &existed) != 0) return false;
    // The slot count comes from the segment's real length, and slot_index, a command line value,
    // is checked against it before any write.
    const size_t slots = seg.length / kSlotSize;
    if (s->slot_index < 0 || static_cast<size_t>(s->slot_index) >= slots) {
        std::printf("PYM: result slot %d is outside the segment %s\n", s->slot_index, s->shm_res);
        qel_shm_close(&seg);
        return false;
    }
    // Built zeroed on the stack and copied over in one go, so the shared slot is not touched until
    // all figures are ready.
    pym_results_slot local{};
    local.failed = s->failed.load();
    local.checkpoints = s->checkpoints.load();
    local.elapsed_ms = pym_get_time() - s->start_ms;
    local.summary_len = summary_encode(s, local.summary);
    local.executed = s->executed.load();
    auto *slot = static_cast<pym_results_slot *>(seg.addr) + s->slot_index;
    std::memcpy(slot, &local, sizeof local);
    qel_shm_close(&seg);
    return true;
}

namespace summary_detail {

size_t encode_entry(uint8_t *out, size_t used, const char *path, const char *file, int line,
                    const char *function, const char *condition) {
    char where[PYM_SUMMARY_TEXT_MAX + 1];
    // Cut at the end when too long, so a very long file name costs the function and then the line
    // number.
    std::snprintf(where, sizeof where, "%s:%d:%s", file ? file : "", line,
                  function ? function : "");
    size_t path_len = std::strlen(path);
    // summary_print puts its own colon after the path: "a:b:" is stored as "a:b" and printed as
    // "a:b:" again.
    if (path_len && path[path_len - 1] == ':') --path_len;
    const size_t l1 = cut(path_len), l2 = cut(std::strlen(where)),
                 l3 = cut(condition ? std::strlen(condition) : 0);
    // The 4 is three length bytes plus one end byte. With 1000 bytes used, texts of 20 bytes in
    // total still fit (1024) and 21 do not. Nothing is written on refusal, and 0 is unambiguous
    // because even an entry of empty texts takes 3 bytes.
    if (used + l1 + l2 + l3 + 4 > kSummaryBudget) return 0;
    size_t n = put_text(out + used, path, l1);
    n += put_text(out + used + n, where, l2);
    n += put_text(out + used + n, condition ? condition : "", l3);
    return n;
}

}  // namespace summary_detail

}  // namespace pym
