// The texts of the engine's enumerations: a value's entry of its table, or
// the table's word for every other value.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace wob::ds {

template <size_t N>
constexpr const char *table_text(const char *const (&texts)[N], int64_t value,
                                 const char *other = "UNKNOWN") {
    return value >= 0 && static_cast<uint64_t>(value) < N ? texts[value] : other;
}

}  // namespace wob::ds
