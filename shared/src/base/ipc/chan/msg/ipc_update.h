// Internal: the endpoint-update job that signal end points post.
#pragma once

#include <qel/qel_dm.h>

#include <cstdint>

namespace qel::ipc {

void update_job(qel_dm_handle qdm, uint64_t arg, uint64_t modifier);

}  // namespace qel::ipc
