// The request servers. Client and service share the process, so a request
// reaches its handler by a direct call; the named servers a separate-process
// transport would register are stubs that register nothing.
#include <wob/ch_trace.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "em/core.h"
#include "handler.h"

using wob::ipc::Reply;

namespace {

constexpr int32_t kEventPublish = 1000;

std::vector<ch_ipc_cli_handler_row> build_table() {
    std::vector<ch_ipc_cli_handler_row> rows;
    for (auto family : {wob::ipc::settings_rows(), wob::ipc::profile_rows(),
                        wob::ipc::stats_rows(), wob::ipc::action_rows(),
                        wob::ipc::signature_rows()})
        rows.insert(rows.end(), family.begin(), family.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto &a, const auto &b) { return a.req_code < b.req_code; });
    return rows;
}

}  // namespace

std::span<const ch_ipc_cli_handler_row> ch_ipc_cli_handler_table() {
    static const std::vector<ch_ipc_cli_handler_row> table = build_table();
    return table;
}

extern "C" {

ch_ipc_data_pak *ch_ipc_cli_server_handler(const ch_ipc_obj *request) {
    const auto table = ch_ipc_cli_handler_table();
    const auto it = std::lower_bound(
        table.begin(), table.end(), request->req_code,
        [](const ch_ipc_cli_handler_row &row, int32_t code) { return row.req_code < code; });
    if (it == table.end() || it->req_code != request->req_code) {
        CH_TRACE(IPC, ERROR, "handler not found for cli req code %d", request->req_code);
        return nullptr;
    }
    return it->handler(request);
}

ch_ipc_data_pak *ch_ipc_event_server_handler(const ch_ipc_obj *request) {
    if (request->req_code != kEventPublish) {
        CH_TRACE(IPC, ERROR, "Unknown req code %d", request->req_code);
        return nullptr;
    }
    const void *blob = wob::ipc::blob_arg(request, sizeof(ch_event));
    if (blob == nullptr) return wob::ipc::reply(wob::ipc::kInvalidParam);
    // A blob inside a data pak is only 4-aligned.
    ch_event event;
    std::memcpy(&event, blob, sizeof event);
    return wob::ipc::reply(ch_em_publish_event(&event));
}

// Clients reach the handlers in their own process, through the client frame:
// the servers register nothing.
int ch_ipc_init(void) { return 0; }

int ch_init_ipc_server(void *, const char *, ch_ipc_server_handler) { return 0; }

int ch_ipc_init_cli_server(void) {
    return ch_init_ipc_server(nullptr, "qellib.wob.cli", ch_ipc_cli_server_handler);
}

int ch_ipc_init_event_server(void) {
    return ch_init_ipc_server(nullptr, "qellib.wob.event", ch_ipc_event_server_handler);
}

}  // extern "C"
