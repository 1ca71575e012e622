// Operation blocks, kept for reuse.
//
// An operation is made on its client's thread and mostly freed on another
// (the thread that fetches or ends it). Freed blocks go onto one lock-free
// stack; a thread that needs a block and has none of its own takes the
// whole stack at once. Only whole-stack exchanges take blocks off the shared
// stack, so a push never meets a block that was taken and pushed again
// under it.
#include <qel/qel_async.h>
#include <qel/qel_mem.h>

#include <atomic>

#include "async_internal.h"
#include "mem_poison.h"

namespace qel::net::async {
namespace {

struct Free {
    Free *next;
};
static_assert(sizeof(Free) <= sizeof(OpBlock));

// Blocks kept, on the stack and in the threads' lists, at most: as many as
// the operations that can be live.
constexpr uint32_t kKeptMax = QEL_ASYNC_MAX_OPS;

std::atomic<Free *> g_freed{nullptr};
std::atomic<uint32_t> g_kept{0};

void push_freed(Free *first, Free *last) noexcept {
    Free *head = g_freed.load(std::memory_order_relaxed);
    do {
        last->next = head;
    } while (!g_freed.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
}

// The blocks a thread took from the stack; what is left when it ends goes
// back.
class ThreadBlocks {
public:
    ThreadBlocks() = default;
    ThreadBlocks(const ThreadBlocks &) = delete;
    ThreadBlocks &operator=(const ThreadBlocks &) = delete;
    ~ThreadBlocks() {
        if (head_ == nullptr) return;
        Free *last = head_;
        while (last->next != nullptr) last = last->next;
        push_freed(head_, last);
        head_ = nullptr;
    }

    Free *take() noexcept {
        if (head_ == nullptr) head_ = g_freed.exchange(nullptr, std::memory_order_acquire);
        Free *f = head_;
        if (f != nullptr) head_ = f->next;
        return f;
    }

private:
    Free *head_ = nullptr;
};

thread_local ThreadBlocks t_blocks;

}  // namespace

void *take_op_block() noexcept {
    if (Free *f = t_blocks.take()) {
        g_kept.fetch_sub(1, std::memory_order_relaxed);
        QEL_MEM_UNPOISON(f, sizeof(OpBlock));
        return f;
    }
    return qel_named_malloc(sizeof(OpBlock), QEL_MEM_ASYNC);
}

void give_op_block(void *block) noexcept {
    if (g_kept.fetch_add(1, std::memory_order_relaxed) >= kKeptMax) {
        g_kept.fetch_sub(1, std::memory_order_relaxed);
        qel_named_free(block);
        return;
    }
    // Poisoned but for the link, before another thread can take it.
    auto *f = static_cast<Free *>(block);
    QEL_MEM_POISON(reinterpret_cast<char *>(f) + sizeof(Free), sizeof(OpBlock) - sizeof(Free));
    push_freed(f, f);
}

}  // namespace qel::net::async
