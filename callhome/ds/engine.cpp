#include "ds/engine.h"

namespace wob::ds {

Engine *const g_engine = new Engine{};

}  // namespace wob::ds
