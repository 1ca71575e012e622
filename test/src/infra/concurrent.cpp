// Children of multi-task, multi-process and -T folders. Until those runs
// exist, the children run one after the other on the folder's thread.
#include "pym_internal.h"

namespace pym {

void run_concurrent_children(pym_run_record_ *folder, uint32_t types) {
    run_children(folder, types);
}

}  // namespace pym
