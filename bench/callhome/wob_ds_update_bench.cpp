// An update reply of 100 signed signatures handled whole (read, verify,
// parse, id check, install into the engine's list), against its floor: the
// same 100 verifications and parses alone, into records that are then
// freed. The gap is the reply's reading and the installs.
#include <wob/ch_trace.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ds/mgr/mgr.h"
#include "ds/model/config.h"
#include "ds/model/installed.h"
#include "ds/parse/parse.h"
#include "ds/sign/signature.h"
#include "ds/update/update.h"
#include "signed_doc.h"
#include "tool_engine.h"

namespace {

constexpr int kSignatures = 100;

struct Reply {
    std::vector<std::string> docs;
    std::string text;
};

// The reply is built on the first call and kept for the whole run, so both benchmarks read the
// same documents. Turning the trace flag off and opening the engine happen in here too, which is
// why each benchmark calls this before anything else and outside its timed loop.
const Reply &reply() {
    static const Reply r = [] {
        ch_set_debug_flag(0);
        wob::ds::test::open_tool_engine();
        Reply out;
        out.text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<p:SignatureUpdateResponse xmlns:p=\"urn:p\">\n"
                   "<p:ResponseID>1</p:ResponseID>\n";
        for (int i = 1; i <= kSignatures; ++i) {
            // Ids run from 1001 to 1100 and are all different, so the count after handling the
            // reply can be compared with kSignatures.
            const std::string id = std::to_string(1000 + i);
            out.docs.push_back(wob::ds::test::signed_doc(wob::ds::test::signature_body(id)));
            out.text += "<p:Signature><p:SignatureName>" + id + "</p:SignatureName><p:Revision>1.0</p:Revision>"
                        "<p:ContentData><![CDATA[" + out.docs.back() + "]]></p:ContentData></p:Signature>\n";
        }
        out.text += "</p:SignatureUpdateResponse>\n";
        return out;
    }();
    return r;
}

// Returns the engine to empty between rounds. Every round handles the same 100 ids, so what one
// round installed must be gone before the next.
void clear_engine() {
    call_home_ds_mgr_deinstall(nullptr);
    wob::ds::test::drain_tool_queues();
}

void handle_reply(benchmark::State &state) {
    const Reply &r = reply();
    for (auto _ : state) {
        if (call_home_ds_dnld_rsp_handle(1, r.text.c_str()) != 0) state.SkipWithError("reply not read");
        // Counting and clearing stay off the clock; only the handling of the reply is measured.
        state.PauseTiming();
        if (call_home_ds_num_get_byscope(0) != kSignatures) state.SkipWithError("not all installed");
        clear_engine();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSignatures);
}

void verify_and_parse(benchmark::State &state) {
    const Reply &r = reply();
    for (auto _ : state) {
        for (const std::string &d : r.docs) {
            char *text = nullptr;
            // On success text holds the verified content. It belongs to the caller, so it is freed
            // with std::free once the parse has read it.
            if (wob::ds::signature_verify(d.c_str(), &text) != 0) state.SkipWithError("not verified");
            ds_info_t *info = call_home_ds_info_create();
            if (call_home_ds_xml_parse(info, text) != 0) state.SkipWithError("not parsed");
            call_home_ds_info_free(info);
            std::free(text);
        }
    }
    // Both benchmarks count 100 items a round, so their per-signature rates compare directly.
    state.SetItemsProcessed(state.iterations() * kSignatures);
}

BENCHMARK(handle_reply)->Name("ds_update_reply:qel")->Unit(benchmark::kMillisecond);
BENCHMARK(verify_and_parse)->Name("ds_update_reply:verify_parse_only")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
