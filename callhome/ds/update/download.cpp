// The download thread: one update request sent to the backend and its
// reply handled, counted in the download statistics.
#include <stdlib.h>
#include <string.h>

#include <qel/qel_thread.h>
#include <wob/ch_msg.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include "common/url.h"
#include "ds/alloc.h"
#include "ds/db_view.h"
#include "ds/mgr/mgr.h"
#include "ds/update/update.h"
#include "notify/deliver.h"

namespace {

// Also the deleter of the OwnedBy in ctrl_create, so it meets half-filled records. The record
// starts zeroed, and freeing a url or ids still null does nothing.
void ctrl_free(ds_dnld_ctrl_t *ctrl) {
    if (ctrl == nullptr) return;
    free(ctrl->url);
    free(ctrl->ids);
    free(ctrl);
}

// Owns arg from the start and frees it on its single path out. Any nonzero code from ds_download
// is counted as a failed download.
void *ds_update_thread_main(void *arg) {
    auto *ctrl = static_cast<ds_dnld_ctrl_t *>(arg);
    // Copied because ctrl is freed before the kind is tested below.
    const auto kind = static_cast<uint32_t>(ctrl->dnld_type);
    call_home_ds_mgr_dnld_statistics_update(kind, DS_DNLD_STARTED);
    const uint32_t rc = ds_download(ctrl);
    call_home_ds_mgr_dnld_statistics_update(kind, rc == 0 ? DS_DNLD_SUCCEEDED : DS_DNLD_FAILED);
    ctrl_free(ctrl);
    // Cleared after success and failure alike. While the mark is set,
    // call_home_ds_mgr_update_process starts no further periodic update.
    if (kind == DS_DNLD_PERIODIC) call_home_ds_mgr_periodic_update_flag_set(0);
    qel_thread_exit(nullptr);
}

// The control record of a download, or null (traced).
ds_dnld_ctrl_t *ctrl_create(int32_t req_type, int32_t dnld_type, uint32_t id_count, const char *const *ids) {
    wob::ds::OwnedBy<ds_dnld_ctrl_t, ctrl_free> ctrl(
        static_cast<ds_dnld_ctrl_t *>(wob::ds::alloc_zeroed(sizeof(ds_dnld_ctrl_t))));
    if (ctrl == nullptr) {
        CH_TRACE(DS, ERROR, "Failed to malloc memory for download control structure");
        return nullptr;
    }
    ctrl->url = call_home_ds_mgr_dnld_url_get();
    if (ctrl->url == nullptr) {
        CH_TRACE(DS, ERROR, "Not get any ds download URLs, abort download");
        return nullptr;
    }
    ctrl->req_type = req_type;
    ctrl->dnld_type = dnld_type;
    if (ids == nullptr) id_count = 0;
    if (id_count > 0) {
        ctrl->ids = static_cast<ds_dnld_id_t *>(wob::ds::alloc_zeroed(size_t{id_count} * sizeof(ds_dnld_id_t)));
        if (ctrl->ids == nullptr) {
            CH_TRACE(DS, ERROR, "Failed to malloc memory for download ids");
            return nullptr;
        }
        // The zeroed array and the limit of one byte less than the field keep each id terminated;
        // a longer id is cut. A null entry stays an empty text but still counts: two ids with the
        // second null give id_count 2.
        for (uint32_t i = 0; i < id_count; ++i)
            if (ids[i] != nullptr) strncpy(ctrl->ids[i], ids[i], sizeof(ds_dnld_id_t) - 1);
    }
    ctrl->id_count = id_count;
    return ctrl.release();
}

}  // namespace

extern "C" {

// Returns 1 when the thread was started and 0 otherwise, the reverse of ds_download, where 0 is
// success.
int call_home_ds_update_thread_create(int32_t req_type, int32_t dnld_type, uint32_t id_count,
                                      const char *const *ids) {
    ds_dnld_ctrl_t *ctrl = ctrl_create(req_type, dnld_type, id_count, ids);
    bool started = false;
    if (ctrl != nullptr) {
        CH_TRACE(DS, TRACE, "Creating a download process");
        // Once this succeeds the thread owns ctrl and may already have freed it, so ctrl may be
        // touched here just after a failed start.
        started = ch_create_thread(ds_update_thread_main, ctrl, "Call Home DS update") == 0;
        if (!started) {
            CH_TRACE(DS, ERROR, "Failed to create download thread");
            ctrl_free(ctrl);
        }
    }
    // Else no download would ever clear the mark, and no monthly update run.
    if (!started && dnld_type == DS_DNLD_PERIODIC) call_home_ds_mgr_periodic_update_flag_set(0);
    return started ? 1 : 0;
}

uint32_t ds_download(const ds_dnld_ctrl_t *ctrl) {
    CH_TRACE(DS, TRACE, "url is \"%s\", num_of_ds is %d", wob::common::url_list_for_trace(ctrl->url).c_str(),
             static_cast<int>(ctrl->id_count));
    wob::ds::OwnedBy<ch_notify_info, ch_clean_notify_info> info(call_home_ds_mgr_dnld_notify_info_prepare(ctrl));
    if (info == nullptr) {
        CH_TRACE(DS, ERROR, "Fail to prepare notify info for ds download");
        return 1;
    }
    char *msg = ch_build_xml_msg(info.get());
    if (msg == nullptr) {
        CH_TRACE(DS, ERROR, "Failed to build DS update request message");
        return 1;
    }
    CH_TRACE(DS, TRACE, "Sending download request:\n%s", msg);
    info->send_info.msg_body = msg;
    char *answer = nullptr;
    const int sent = ch_send_http_msg(&info->send_info, &answer);
    // Taken over before sent is checked, so an answer left by a failed send is released too.
    const wob::ds::Owned<char> reply(answer);
    info.reset();
    if (sent != 0) {
        CH_TRACE(DS, ERROR, "Fail to send download request to all URLs, rc %d", sent);
        return static_cast<uint32_t>(sent);
    }
    if (reply == nullptr) {
        CH_TRACE(DS, ERROR, "NULL HTTP response.");
        return 1;
    }
    // Zero means the reply could be read; an entry refused inside it is recorded on its own and
    // does not make the download count as failed.
    return call_home_ds_dnld_rsp_handle(static_cast<uint32_t>(ctrl->dnld_type), reply.get());
}

}  // extern "C"
