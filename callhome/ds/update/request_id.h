// The update request id: one process-wide counter, set from the clock at
// the engine's start.
#pragma once

#include <stdint.h>

namespace wob::ds {

// The current id, then one more for the next request.
int32_t next_request_id();

}  // namespace wob::ds
