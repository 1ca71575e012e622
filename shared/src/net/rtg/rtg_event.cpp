// Events a provider reported: the pool's destructor.
#include <qel/qel_mem.h>

#include "rtg_internal.h"

namespace qel::rtg {

void destroy_event(void *p, void *) noexcept {
    auto *ev = static_cast<qel_rtg_event_ctx *>(p);
    qel_named_free(ev->rec);
    free_record(ev);
}

}  // namespace qel::rtg
