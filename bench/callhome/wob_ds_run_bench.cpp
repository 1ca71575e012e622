// One run of a signature with N DATA commands, from the hand-over of a
// matched event (call_home_ds_handle_event) to the done step: the batch
// copy, a handler thread of the pool, the clone under the all-lock, the
// message context, the element list on one TTY and the statistics. The
// network-OS stand-in answers at once. "direct" is the limit: the same N
// stand-in calls through the platform operations on the caller's thread.
#include <benchmark/benchmark.h>

#include <qel/qel_ppm.h>
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "db/stats/db_stats.h"
#include "db/event_group.h"
#include "ds/command_queue.h"
#include "ds/db_view.h"
#include "ds/engine.h"
#include "ds/handler/handler.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/run.h"
#include "ds/model/config.h"
#include "ds/model/installed.h"
#include "ds/parse/parse.h"
#include "ds/vars/var_ops.h"
#include "engine_reset.h"
#include "nos_standin.h"

// Each done step, counted for the caller waiting on it (see the link
// options).
namespace {
std::mutex g_mu;
std::condition_variable g_cv;
uint64_t g_done = 0;
}  // namespace

extern "C" {
uint32_t __real_call_home_ds_mgr_cb_done(ds_cb_notify_t *copy, uint32_t run_ms, uint32_t result, bool ran);
uint32_t __wrap_call_home_ds_mgr_cb_done(ds_cb_notify_t *copy, uint32_t run_ms, uint32_t result, bool ran) {
    const uint32_t rc = __real_call_home_ds_mgr_cb_done(copy, run_ms, result, ran);
    std::lock_guard lock(g_mu);
    ++g_done;
    g_cv.notify_all();
    return rc;
}
}

namespace {

std::string el(const std::string &name, const std::string &text, const std::string &attrs = "") {
    return "<ds:" + name + attrs + ">" + text + "</ds:" + name + ">";
}
std::string command(int i) { return "show counter " + std::to_string(i); }

// The engine with the call-home database, the feature ready and the
// stand-in, once per process.
void setup_engine() {
    static const bool done = [] {
        ch_set_debug_flag(0);
        wob::ds::reset_engine();
        call_home_ds_db_init();
        ds_watched_queue_init();
        ds_file_watched_queue_init();
        ch_database_lock();
        ch_init_database();
        ch_init_event();
        ch_db_init_stats();
        ch_init_profiles();
        ch_config_record *db = ch_get_database();
        db->service_status = 1;
        std::strcpy(db->contact_email, "ops@example.net");
        call_home_ds_sys_var_templates_create();
        call_home_ds_cfg_init();
        char name[32] = "";
        call_home_ds_default_profile_name_get(name);
        if (ch_profile *p = ch_get_profile(name)) p->enabled = 1;
        call_home_ds_global_status_set(1);
        ch_database_unlock();
        qel_ppm_set_integer("wob.ds.pause.percent", 0);
        nos::install();
        for (int i = 0; i < 100; ++i) nos::add({command(i), "counter " + std::to_string(i) + " = 0\n"});
        return true;
    }();
    (void)done;
}

// An installed signature of n DATA commands whose event signature is
// listed as active under the event id eid (no event manager needed).
ds_info_t *install(int n, uint32_t eid) {
    std::string data;
    for (int i = 0; i < n; ++i) data += el("DataElement", command(i));
    const std::string doc = "<?xml version=\"1.0\"?>\n<ds:DiagnosticSignatures>" +
                            el("SignatureID", std::to_string(eid)) + el("Version", "1.0") +
                            el("EventSignature", el("SyslogPattern", "x"), " eTag=\"e1\" Type=\"syslog\"") +
                            el("ActionOrderedList", el("CmdActionElement", data)) + "</ds:DiagnosticSignatures>";
    ds_info_t *info = call_home_ds_info_create();
    if (call_home_ds_xml_parse(info, doc.c_str()) != 0 || call_home_ds_content_reparse(info) != 0) return nullptr;
    ds_event_sig_t *sig = &info->content->event_sigs[0];
    auto *entry = static_cast<ds_event_entry_t *>(qel_queue_peek_head(&sig->entries));
    entry->active.event_sig = sig;
    entry->active.event_id = eid;
    wob::ds::engine().installed.insert(info);
    call_home_ds_active_add(&entry->active);
    return info;
}

void qel(benchmark::State &state) {
    setup_engine();
    const int n = static_cast<int>(state.range(0));
    const uint32_t eid = 7000 + static_cast<uint32_t>(n);
    if (call_home_ds_info_lkup(std::to_string(eid).c_str()) == nullptr && install(n, eid) == nullptr) {
        state.SkipWithError("install failed");
        return;
    }
    ch_em_event_ctx_info ctx{};
    ctx.event_id = eid;
    std::strcpy(ctx.event.type, "syslog");
    std::strcpy(ctx.event.description, "x");
    ch_em_event_cb_info batch{CH_EM_SUBSCRIBER_DS, 1, &ctx};
    for (auto _ : state) {
        uint64_t before;
        {
            std::lock_guard lock(g_mu);
            before = g_done;
        }
        call_home_ds_handle_event(&batch);
        std::unique_lock lock(g_mu);
        g_cv.wait(lock, [&] { return g_done > before; });
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(qel)->Name("ds_run:qel")->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void direct(benchmark::State &state) {
    setup_engine();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int tty = 0;
        ch_pf_create_tty(&tty);
        for (int i = 0; i < n; ++i) {
            ch_event_action request{};
            request.type = CH_EVENT_ACTION_CLI;
            request.anonymous_allowed = 1;
            const std::string cmd = command(i);
            std::memcpy(request.param, cmd.c_str(), cmd.size());
            ch_pf_action_output *out = nullptr;
            ch_pf_run_event_action(tty, &request, &out, nullptr, 0);
            benchmark::DoNotOptimize(out);
            std::free(out);
        }
        ch_pf_destory_tty(tty);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(direct)->Name("ds_run:direct")->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
