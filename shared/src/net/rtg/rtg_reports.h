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

}  // namespace qel::rtg
