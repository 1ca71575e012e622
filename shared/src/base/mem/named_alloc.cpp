// Named allocator: the tag and name only annotate a call; memory comes from
// the C library and nothing is accounted.
#include <qel/qel_mem.h>

#include <cstdlib>
#include <iterator>

namespace {

// Wraps malloc, calloc, realloc and free behind a C interface and turns a numeric tag into its
// printable name from a fixed table. No state is kept between calls, so init and uninit just
// report 0.
constexpr const char *kTagNames[] = {
    "QEL_MEM_BASE", "QEL_MEM_UTILS", "QEL_MEM_QDM",    "QEL_MEM_QDT",
    "QEL_MEM_TIMER", "QEL_MEM_IPC",  "QEL_MEM_INTF",   "QEL_MEM_PAK",
    "QEL_MEM_VRF",  "QEL_MEM_ADDR",  "QEL_MEM_THREAD", "QEL_MEM_HA",
    "QEL_MEM_TEST", "QEL_MEM_RTG",   "QEL_MEM_ASYNC",  "QEL_MEM_PLC",
};
static_assert(std::size(kTagNames) == QEL_MEM_PLC + 1);

}  // namespace

extern "C" {

QEL_API const char *qel_tag_e_get_string(int tag) {
    if (tag < 0 || tag > QEL_MEM_PLC) return nullptr;
    return kTagNames[tag];
}

QEL_API void *qel_named_malloc_(size_t size, const char *, const char *) {
    return std::malloc(size);
}

QEL_API void *qel_named_calloc_(size_t count, size_t size, const char *, const char *) {
    return std::calloc(count, size);
}

QEL_API void *qel_named_realloc(void *ptr, size_t size) {
    if (!ptr) return std::malloc(size);
    // A zero size frees the block and returns null, because C libraries differ on realloc with
    // size 0. If std::realloc fails below, the old block stays valid.
    if (size == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, size);
}

QEL_API void qel_named_free(void *ptr) { std::free(ptr); }

QEL_API int _qel_named_init(void) { return 0; }

QEL_API int _qel_named_uninit(void) { return 0; }

}  // extern "C"
