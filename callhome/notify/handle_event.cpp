// A profile's matched event, on its callback thread: collect, build, send.
#include "handle_event.h"

#include <wob/ch_trace.h>

#include <cstdlib>

#include "collect.h"
#include "db/notify_info.h"
#include "deliver.h"

// Takes the record's first event through collection, building and delivery, using a notify info
// that lives for this call alone. A failed collection skips the sending but not the release.
void ch_handle_event(ch_em_event_cb_info *cb) {
    if (cb == nullptr || cb->count < 1 || cb->ctx == nullptr) return;
    ch_em_event_ctx_info *ctx = &cb->ctx[0];
    CH_TRACE(NOTIFY, TRACE, "In new thread to notify event <%s, %s>, eid %d", ctx->event.type,
             ctx->event.subtype, static_cast<int>(ctx->event_id));
    auto *info = static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info)));
    if (info == nullptr) {
        CH_TRACE(NOTIFY, ERROR, "Calloc error for notify info.");
        return;
    }
    CH_TRACE(NOTIFY, TRACE, "Collect notify needed info.");
    if (ch_mgr_collect_event_notify_info(info, ctx) != 0) {
        CH_TRACE(NOTIFY, TRACE, "Abort collect notify info progress.");
    } else {
        wob::notify::build_and_send(info, wob::notify::MsgKind::kEvent);
    }
    // Runs on both paths, since a collection that stopped early may have filled part of info; a
    // built message belongs to info by then as well.
    ch_clean_notify_info(info);
}
