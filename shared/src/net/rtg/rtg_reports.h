// Internal: the jobs of the provider's reports on a client's queue, each
// the common job head and what its callback receives.
#pragma once

#include <qel/qel_async.h>
#include <qel/qel_rtg.h>

namespace qel::rtg {

struct RepopulateJob {
    qel_client_job job;  // kJobRepopulate
    qel_rtg_repopulate_info info;
};

struct BindStatusJob {
    qel_client_job job;  // kJobBindStatus
    qel_rtg_bind_status_info info;
};

struct FlowControlJob {
    qel_client_job job;  // kJobFlowControl
    qel_rtg_flow_control_info info;
};

// An event for the client's event callback. A job lives on its binding's
// queue only, so the binding outlives it.
struct EventJob {
    qel_client_job job;  // kJobEvent
    qel_rtg_bind_ctx *binding;
    uint32_t event_handle;
    void *user_data;  // the registration's
};

}  // namespace qel::rtg
