#include "ds/sign/key.h"

#ifdef WOB_DS_TEST_HOOKS
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>
#endif

namespace wob::ds {
namespace {

// kBuiltInKey[] and kBuiltInKeySize, from the build (empty without a key).
#include "ds_key_record.inc"

#ifdef WOB_DS_TEST_HOOKS
// A test's record is swapped in whole; the old one is kept for the life of
// the process, so a check in flight never reads freed bytes.
std::atomic<const std::vector<uint8_t> *> g_test_key{nullptr};
std::mutex g_test_keys_mutex;
std::deque<std::vector<uint8_t>> g_test_keys;
#endif

}  // namespace

std::span<const uint8_t> signature_key() {
#ifdef WOB_DS_TEST_HOOKS
    if (const auto *k = g_test_key.load(std::memory_order_acquire); k != nullptr && !k->empty())
        return *k;
#endif
    return {kBuiltInKey, kBuiltInKeySize};
}

#ifdef WOB_DS_TEST_HOOKS
void set_signature_key_for_test(std::span<const uint8_t> record) {
    std::lock_guard lock(g_test_keys_mutex);
    g_test_keys.emplace_back(record.begin(), record.end());
    g_test_key.store(&g_test_keys.back(), std::memory_order_release);
}
#endif

}  // namespace wob::ds
