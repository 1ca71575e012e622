// The room of the arrays the library allocates for a shim to fill. A
// shim's answer is outside input: before the library reads as many entries
// as the shim's count says, the count is held against what was allocated.
#include <mutex>
#include <new>
#include <unordered_map>

#include "plc_internal.h"

namespace qel::plc {
namespace {

std::mutex g_mu;
std::unordered_map<const void *, uint64_t> *g_rooms = nullptr;  // made on first use, kept

}  // namespace

bool note_room(const void *array, uint64_t room) noexcept {
    if (array == nullptr) return true;
    std::lock_guard lock(g_mu);
    try {
        if (g_rooms == nullptr) g_rooms = new std::unordered_map<const void *, uint64_t>;
        (*g_rooms)[array] = room;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void forget_rooms(std::initializer_list<const void *> arrays) noexcept {
    std::lock_guard lock(g_mu);
    if (g_rooms == nullptr) return;
    for (const void *a : arrays)
        if (a != nullptr) g_rooms->erase(a);
}

bool within_room(const void *array, uint64_t *count, const char *what) noexcept {
    if (array == nullptr || *count == 0) return true;
    uint64_t room = 0;
    {
        std::lock_guard lock(g_mu);
        if (g_rooms != nullptr)
            if (const auto it = g_rooms->find(array); it != g_rooms->end()) room = it->second;
    }
    if (*count <= room) return true;
    QEL_ERROR_RECORD("ERROR: %s: Shim answer %s count %lu past its room %lu", "PLCERROR935", what,
                     static_cast<unsigned long>(*count), static_cast<unsigned long>(room));
    // What frees the answer reads no further than the room either.
    *count = room;
    return false;
}

}  // namespace qel::plc
