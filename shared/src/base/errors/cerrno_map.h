// Private to the composite error codes: the layout of the shared error-code
// map and the process-wide state that decoding and publishing share.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <qel/qel_cerrno.h>

namespace qel::cerr {

constexpr const char *kHeaderName = "cerr_map_hdr";
constexpr const char *kModuleNameFormat = "cerr_map.%u.%u.%u";
constexpr size_t kModuleNameSize = 64;

// State words of the header and of module segments.
constexpr uint32_t kMapNew = 0;
constexpr uint32_t kMapBusy = 0x12341234u;
constexpr uint32_t kMapReady = 0xabcdef00u;

constexpr uint32_t kSubsysCount = CERR_SUBSYS_MAX + 1;

// "cerr_map_hdr": which table version is published for each subsystem.
struct MapHeader {
    uint32_t state;
    uint32_t lock;  // serialises publishers of every process
    // Per subsystem: version major in the low 16 bits, minor in the high 16
    // (so major then minor in memory); 0 = none. One atomic word each.
    uint32_t entries[kSubsysCount];
};
static_assert(sizeof(MapHeader) == 32776);
static_assert(offsetof(MapHeader, lock) == 4);
static_assert(offsetof(MapHeader, entries) == 8);

// Front of a "cerr_map.%u.%u.%u" segment; code rows follow at offset 80, each
// a 32-bit code (native order, unaligned) and its NUL-terminated text.
struct ModuleHeader {
    uint32_t state;
    uint32_t subsys;
    char name[64];
    uint32_t num_codes;
    uint32_t reserved;
};
static_assert(sizeof(ModuleHeader) == 80);
static_assert(offsetof(ModuleHeader, subsys) == 4);
static_assert(offsetof(ModuleHeader, name) == 8);
static_assert(offsetof(ModuleHeader, num_codes) == 72);
static_assert(offsetof(ModuleHeader, reserved) == 76);

constexpr size_t kRowFixed = sizeof(uint32_t) + 1;  // code and the text's NUL

// Head of the process's registration list (most recently registered first).
qel_cerrno_node *registered_modules();

// The process-wide decode mutex. It is recursive because a lookup may be
// entered both directly and from a decode that already holds it.
class DecodeLock {
public:
    DecodeLock();
    ~DecodeLock();
    DecodeLock(const DecodeLock &) = delete;
    DecodeLock &operator=(const DecodeLock &) = delete;
    int error() const { return rc_; }  // 0 when held

private:
    int rc_;
};

}  // namespace qel::cerr
