// The public key every signature is checked with: a 576-byte key record
// compiled in from the build setting WOB_DS_KEY_RECORD. Without one every
// check fails.
#pragma once

#include <stdint.h>

#include <span>

namespace wob::ds {

inline constexpr std::size_t kKeyRecordSize = 576;

// The record in force: the built-in one, or (in the tests' build of this
// object, wob_ds_test_hooks) the test hook's; empty when there is none.
std::span<const uint8_t> signature_key();

// Test hook of wob_ds_test_hooks only, never in libwob: checks use this
// record from now on (empty: the built-in one again). The bytes are copied.
void set_signature_key_for_test(std::span<const uint8_t> record);

}  // namespace wob::ds
