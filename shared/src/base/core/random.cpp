// Random numbers from the C library's process-wide generator, which id
// generations, pool slot choice and timer jitter share.
#include <qel/qel_random.h>

#include <cstdlib>

extern "C" {

QEL_API void qel_random_set_seed(uint32_t seed) { std::srand(seed); }

QEL_API uint32_t qel_random_uint32(void) { return static_cast<uint32_t>(std::rand()); }

QEL_API uint32_t qel_random_bounded_uint32(uint32_t low, uint32_t high) {
    // An empty or reversed range has only one sensible answer.
    if (high <= low) return low;
    return low + qel_random_uint32() % (high - low);
}

}  // extern "C"
