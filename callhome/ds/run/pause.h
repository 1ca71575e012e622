// The engine's pauses (between an element's runs, between requisite runs)
// scale by the tunable "wob.ds.pause.percent" (default 100, 0-1000, read at
// each pause) so that tests need not wait the full time.
#pragma once

#include "common/pause.h"

namespace wob::ds {

inline constexpr const char *kPausePercent = "wob.ds.pause.percent";

}  // namespace wob::ds
