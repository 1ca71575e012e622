// The handler threads: made on demand up to the limit and kept, each
// running one batch at a time.
#pragma once

#include <wob/ch_em.h>

namespace wob::ds {

enum class Admit { kQueued, kBusy, kNoThread };

// Queues the batch for a handler thread, which runs handler_body on it.
// kBusy while the limit's number of batches are in hand, kNoThread when no
// thread could be made for it; the caller keeps the batch then.
Admit handler_pool_submit(ch_em_event_cb_info *batch);

// One batch's run on a handler thread; frees the batch.
void handler_body(ch_em_event_cb_info *batch);

}  // namespace wob::ds
