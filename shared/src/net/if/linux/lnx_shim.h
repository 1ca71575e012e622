// The Linux shim's set, for the interface iterators.
#pragma once

#include <qel/qel_if_lnx.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace qel::net::iface::lnx {

// The host's interfaces by index. Ordered, so that an iterator resumes after
// the last index it gave whatever was deleted meanwhile.
using Set = std::map<uint64_t, qel_if_lnx_intf>;

// The set and its mutex, held by the lock returned.
std::unique_lock<std::mutex> lock_set(Set *&set) noexcept;

}  // namespace qel::net::iface::lnx
