// The merge reader: private copies of several buffers, their records ordered
// by time in an AVL tree and rendered in that order, then followed as the
// buffers are written further.
#include <qel/qel_avl.h>
#include <qel/qel_mem.h>
#include <qel/qel_trace_admin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>

#include "errno_values.h"
#include "trace_buffer.h"
#include "trace_render.h"

namespace qel::trace {
namespace {

// Merges the records of several trace buffers into one time-ordered stream and hands each rendered
// line to a caller's callback. Init opens every buffer, takes a private copy, walks it into a
// Collection and, if asked, emits the result. Each later call to next looks at the live positions,
// copies the buffers that moved and collects what lies past the last position. The Collection
// lives for one call, while the Reader array keeps the copies and positions between calls. Init
// must succeed before next, and destroy ends the use of the handles.
struct Reader {
    qel_dt_buffer *handle = nullptr;
    AreaCopy copy;
    AreaView view;
    const void *mapped = nullptr;  // the handle's mapping at the last look
    // Settled position taken from the copy last collected, not from the live buffer, so records
    // written after that copy are still found next time.
    uint32_t last_pos = 0;
    // Set when a lap was missed; stays set until this reader's next record is emitted, which the
    // notice then precedes.
    bool lost = false;
    // Reused for each line of this reader, so a callback has to use or copy the text before it
    // returns.
    char line[kLineMax] = "";
};

// One collected record; the node comes first so that a node is its element.
struct Collected {
    qel_avl_node node;
    RecordHeader head;
    uint32_t reader;
    uint32_t block;
    uint32_t block_count;
    // Allocated in one piece with the node, so freeing the node frees the payload too.
    uint8_t payload[];
};

}  // namespace
}  // namespace qel::trace

// State behind the public handle. There is no lock in it, so calls on one handle must not overlap.
struct qel_dt_buffer_mst_ {
    uint32_t count = 0;
    void *user = nullptr;
    uint32_t newest = 0;
    uint32_t report_lost = 0;
    bool prefixed = true;
    qel_dt_line_fn line_cb = nullptr;
    qel_dt_msg_fn msg_cb = nullptr;
    qel::trace::Reader *readers = nullptr;
};

namespace qel::trace {
namespace {

Collected *element(qel_avl_node *n) { return reinterpret_cast<Collected *>(n); }

// Time, then record number; records of different buffers that still tie
// are kept apart by their reader.
int compare(qel_avl_node *a, qel_avl_node *b) {
    const Collected *x = element(a), *y = element(b);
    auto key = [](const Collected *c) {
        return std::make_tuple(c->head.sec, c->head.nsec, c->head.rec_no, c->reader);
    };
    const auto kx = key(x), ky = key(y);
    if (kx < ky) return 1;
    if (ky < kx) return 0;
    return 2;
}

// Owns its nodes: the destructor frees whatever the tree holds, also when a call ends early with
// an error. Copying is deleted because two owners would free the same nodes.
struct Collection {
    qel_avl_tree tree{};
    uint32_t reader = 0;
    int error = 0;

    Collection() { qel_avl_tree_init(&tree, compare, nullptr); }
    ~Collection() {
        qel_avl_tree_destroy(&tree, [](qel_avl_node *n, void *) { qel_named_free(n); }, nullptr);
    }
    Collection(const Collection &) = delete;
    Collection &operator=(const Collection &) = delete;
};

// Visitor for walk. The payload must be copied because walk reuses one local buffer for each
// record it passes on.
int collect_one(const Record &rec, void *arg) {
    auto *col = static_cast<Collection *>(arg);
    auto *c = static_cast<Collected *>(
        qel_named_malloc(sizeof(Collected) + rec.payload.size(), QEL_MEM_QDT));
    if (c == nullptr) {
        col->error = ENOMEM;
        return ENOMEM;
    }
    qel_avl_init(&c->node);
    c->head = rec.head;
    c->reader = col->reader;
    c->block = rec.block;
    c->block_count = rec.block_count;
    std::memcpy(c->payload, rec.payload.data(), rec.payload.size());
    // A node the tree did not take is not freed by the Collection, so it is freed here; returning
    // 0 lets the walk go on.
    if (qel_avl_insert(&col->tree, &c->node) != 0) qel_named_free(c);
    return 0;
}

struct Emit {
    qel_dt_buffer_mst *mst;
    uint32_t skip;
    int result;
};

// In prefixed mode the line already carries time and ids as text; otherwise they go to the
// callback as a struct beside the bare message.
int emit_line(qel_dt_buffer_mst *mst, Reader &r, const Record &rec, size_t len) {
    if (mst->prefixed) return mst->line_cb(r.line, static_cast<uint32_t>(len), mst->user);
    const qel_dt_rec_info info = record_info(rec.head);
    return mst->msg_cb(&info, r.line, static_cast<uint32_t>(len), mst->user);
}

int emit_one(qel_avl_node *n, void *arg) {
    auto *e = static_cast<Emit *>(arg);
    if (e->skip > 0) {
        --e->skip;
        return 0;
    }
    const Collected *c = element(n);
    qel_dt_buffer_mst *mst = e->mst;
    Reader &r = mst->readers[c->reader];
    const Record rec{c->head, c->block, c->block_count,
                     std::span<const uint8_t>(c->payload, c->head.payload_len)};
    // The flag is cleared before the callback runs, and the notice borrows the time and ids of the
    // record that follows it.
    if (r.lost) {
        r.lost = false;
        const size_t len = render_lost_line(rec, mst->prefixed, r.line);
        // The callback's value is kept in result because emit returns that and not what the tree
        // walk gives back.
        if (const int rc = emit_line(mst, r, rec, len); rc != 0) return e->result = rc;
    }
    const size_t len = render_line(nullptr, rec, mst->prefixed, r.line);
    if (const int rc = emit_line(mst, r, rec, len); rc != 0) return e->result = rc;
    return 0;
}

int emit(qel_dt_buffer_mst *mst, Collection &col, uint32_t newest) {
    uint32_t size = 0;
    qel_avl_tree_get_size(&col.tree, &size);
    // With 10 records and newest 3 the first 7 in order are skipped; newest 0, or 10 and more,
    // skips none.
    Emit e{mst, newest > 0 && size > newest ? size - newest : 0, 0};
    qel_avl_tree_walk(&col.tree, emit_one, &e);
    return e.result;
}

// A fresh private copy of the reader's buffer.
int refresh(Reader &r) {
    AreaCopy fresh;
    if (const int rc = fresh.take(r.handle); rc != 0) return rc;
    AreaView view;
    if (const int rc = fresh.view(&view); rc != 0) return rc;
    // The view points into the copy's heap block, which moving hands over without relocating. The
    // old block is freed here, so the view has to be replaced along with it.
    r.copy = std::move(fresh);
    r.view = view;
    r.mapped = r.handle->seg.addr;
    return 0;
}

// Collects what the reader's copy holds from limits on.
int collect(Reader &r, uint32_t index, const WalkLimits &limits, Collection &col) {
    col.reader = index;
    const int rc = walk(r.view, limits, collect_one, &col);
    return col.error != 0 ? col.error : rc;
}

int collect_all(Reader &r, uint32_t index, Collection &col) {
    WalkLimits limits;
    // Starts at the current position and goes once round the ring, so the whole copy is covered.
    if (const int rc = full_round(r.view, &limits); rc != 0) return rc;
    r.last_pos = settled_pos(load_shared(&r.view.header()->position), r.view.blocks);
    return collect(r, index, limits, col);
}

// Whether the live buffer moved since the last look (or was replaced): 0
// with *moved set, or 14 for a header that is no longer sound. A handle that
// another thread of the process re-maps is looked at next time.
int look(Reader &r, bool *moved) {
    *moved = false;
    BufferUse use(r.handle);
    if (!use) return 0;
    // A positive result is a real error; a negative one means the mapping cannot be followed right
    // now and counts as not moved.
    if (const int rc = use.follow_resize(); rc != 0) return rc > 0 ? rc : 0;
    if (r.handle->seg.addr != r.mapped) {
        *moved = true;
        return 0;
    }
    const uint32_t n = valid_blocks(r.handle->seg);
    if (n == 0) return EFAULT;
    *moved = settled_pos(load_word(header(r.handle->seg)->position), n) != r.last_pos;
    return 0;
}

int follow(qel_dt_buffer_mst *mst, uint32_t index, Collection &col) {
    Reader &r = mst->readers[index];
    bool moved = false;
    if (const int rc = look(r, &moved); rc != 0 || !moved) return rc;
    // Must be saved before refresh, which overwrites mapped; comparing the two afterwards is how a
    // replaced buffer is recognised.
    const void *before = r.mapped;
    const uint32_t old_pos = r.last_pos;
    if (const int rc = refresh(r); rc != 0) return rc;
    WalkLimits limits;
    if (const int rc = full_round(r.view, &limits); rc != 0) return rc;
    const uint32_t new_pos = settled_pos(load_shared(&r.view.header()->position), r.view.blocks);
    r.last_pos = new_pos;
    // A replaced buffer starts anew: all its records are new.
    if (r.mapped != before) return collect(r, index, limits, col);

    const uint32_t n = r.view.blocks;
    const uint32_t old_block = pos_block(old_pos), new_block = pos_block(new_pos);
    // The difference is taken modulo 4096, so a sequence going from 0xfff to 0 still counts as one
    // lap.
    const uint32_t seq_moved = (pos_seq(new_pos) - pos_seq(old_pos)) & 0xfff;
    // One lap with the new block at or before the old one has not overwritten unseen records; past
    // it, it has. In those cases limits still spans the full round, so everything left in the ring
    // is collected.
    if (seq_moved > 1 || (seq_moved == 1 && new_block > old_block) || old_block >= n) {
        // The ring came round past the last look: what lay between was
        // overwritten unseen.
        if (mst->report_lost) r.lost = true;
        return collect(r, index, limits, col);
    }
    limits.start_block = old_block;
    // In a ring of 100 blocks, going from block 90 to block 5 one lap later gives 100 - 90 + 5 =
    // 15 blocks; walk wraps to block 0 by itself.
    limits.max_blocks = seq_moved == 0 ? new_block - old_block : n - old_block + new_block;
    if (limits.max_blocks == 0) return 0;
    return collect(r, index, limits, col);
}

// The length scan stops one past the limit, so a name of exactly QEL_DT_NAME_MAX characters passes
// and a longer one fails without being read to its end.
bool name_acceptable(const char *name) {
    if (name == nullptr || *name == '\0') return false;
    const size_t len = strnlen(name, QEL_DT_NAME_MAX + 1);
    return len <= QEL_DT_NAME_MAX && std::memchr(name, '/', len) == nullptr;
}

// Also used for a half-finished init: readers not yet opened have a null handle and are just
// destructed. Destructors are called by hand because the memory comes from qel_named_malloc.
void destroy(qel_dt_buffer_mst *mst) {
    for (uint32_t i = 0; i < mst->count; ++i) {
        Reader &r = mst->readers[i];
        if (r.handle != nullptr) qel_dt_buffer_close(&r.handle);
        r.~Reader();
    }
    qel_named_free(mst->readers);
    mst->~qel_dt_buffer_mst_();
    qel_named_free(mst);
}

int init(const char *const *names, uint32_t count, const qel_dt_mst_options *options,
         qel_dt_line_fn line_cb, qel_dt_msg_fn msg_cb, void *user, qel_dt_buffer_mst **out) {
    if (out == nullptr || names == nullptr || count == 0 || (line_cb == nullptr && msg_cb == nullptr))
        return EINVAL;
    for (uint32_t i = 0; i < count; ++i)
        if (!name_acceptable(names[i])) return EINVAL;

    void *mem = qel_named_malloc(sizeof(qel_dt_buffer_mst), QEL_MEM_QDT);
    void *rmem = qel_named_malloc(sizeof(Reader) * count, QEL_MEM_QDT);
    if (mem == nullptr || rmem == nullptr) {
        qel_named_free(mem);
        qel_named_free(rmem);
        return ENOMEM;
    }
    auto *mst = new (mem) qel_dt_buffer_mst;
    mst->readers = static_cast<Reader *>(rmem);
    // All readers are constructed before count is set and any buffer is opened, so destroy can run
    // over the full array whichever open fails.
    for (uint32_t i = 0; i < count; ++i) new (&mst->readers[i]) Reader;
    mst->count = count;
    mst->user = user;
    mst->prefixed = line_cb != nullptr;
    mst->line_cb = line_cb;
    mst->msg_cb = msg_cb;
    const qel_dt_mst_options opts = options != nullptr ? *options : qel_dt_mst_options{};
    mst->newest = opts.newest;
    mst->report_lost = opts.report_lost;

    Collection col;
    int rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        Reader &r = mst->readers[i];
        rc = qel_dt_buffer_open(&r.handle, names[i]);
        if (rc == 0) rc = refresh(r);
        if (rc == 0) rc = collect_all(r, i, col);
    }
    // Without output the existing records are still walked, but only the positions matter: next
    // then reports just what is written later.
    if (rc == 0 && opts.output != 0) rc = emit(mst, col, opts.newest);
    if (rc != 0) {
        destroy(mst);
        return rc;
    }
    *out = mst;
    return 0;
}

}  // namespace
}  // namespace qel::trace

using namespace qel::trace;

extern "C" {

QEL_API int qel_dt_buffer_mst_init(const char *const *names, uint32_t count,
                                   const qel_dt_mst_options *options, qel_dt_line_fn callback,
                                   void *user, qel_dt_buffer_mst **out) {
    if (callback == nullptr) return EINVAL;
    return init(names, count, options, callback, nullptr, user, out);
}

QEL_API int qel_dt_buffer_mst_init_pfx(const char *const *names, uint32_t count,
                                       const qel_dt_mst_options *options, qel_dt_msg_fn callback,
                                       void *user, qel_dt_buffer_mst **out) {
    if (callback == nullptr) return EINVAL;
    return init(names, count, options, nullptr, callback, user, out);
}

// Collects from all readers before emitting anything, so order holds within one call; a record
// found by a later call comes out later even if its time is earlier. A callback's nonzero value is
// returned.
QEL_API int qel_dt_buffer_mst_next(qel_dt_buffer_mst *mst) {
    if (mst == nullptr) return EINVAL;
    Collection col;
    for (uint32_t i = 0; i < mst->count; ++i)
        if (const int rc = follow(mst, i, col); rc != 0) return rc;
    return emit(mst, col, 0);
}

// The caller's pointer is not cleared and must not be used again.
QEL_API int qel_dt_buffer_mst_destroy(qel_dt_buffer_mst *mst) {
    if (mst == nullptr) return EINVAL;
    destroy(mst);
    return 0;
}

}  // extern "C"
