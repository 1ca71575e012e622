// A case run on another node: the agent there starts the process and sends
// its figures back.
#include "process.h"

#include "out_buffer.h"
#include "results.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace pym {

namespace {

// Limits in characters, terminator not counted. fill_request tests all three before copying,
// because its memcpy calls have no bound of their own: a path of 255 characters passes, one of 256
// is refused.
inline constexpr size_t kPathMax = 255;
inline constexpr size_t kProgramMax = 127;
inline constexpr size_t kVarsMax = 255;

// Climbs to the parent first and adds its own name on the way back, so a case "c" below "b" below
// "a" gives "a b c". A null or unnamed case ends the climb with an empty string, and then no blank
// is put in front of the next name.
std::string blank_path(const pym_test_case_ *tc) {
    if (!tc || !tc->name) return {};
    std::string above = blank_path(tc->parent);
    return above.empty() ? std::string(tc->name) : above + " " + tc->name;
}

// The texts that place a run in printed lines. run_remote has them made once, before the agent is
// contacted, so the error and the result printers show the same place.
struct Where {
    char path[2048];
    char seq[32];
    int task;
    char node[32];
};

void where_of(const ChildRun &run, const char *node_text, Where &w) {
    case_path(run.tc, w.path, sizeof w.path, false);
    // Stays empty for a case with a single sequence, so the printers can always pass it to %s.
    // Sequence 2 of 3 gives "[SEQ 2]".
    w.seq[0] = '\0';
    if (run.tc->seq_count > 1) std::snprintf(w.seq, sizeof w.seq, "[SEQ %d]", run.seq);
    w.task = run.task;
    std::snprintf(w.node, sizeof w.node, "%s", node_text);
}

void print_remote_error(const Where &w, int rc, const pym_spawn_response *resp) {
    OutBuffer out;
    out.add("\n%s %s:%s[PROC %d node=%s]\n", "----", w.path, w.seq, w.task, w.node);
    // -1 is what pym_spawn_remote_process returns when the agent answered with a nonzero status,
    // and only then does resp hold a reason. Other codes are error numbers for strerror. The
    // reason is measured with strnlen and printed with a precision, so it may fill its array
    // without a terminator.
    if (rc == -1 && resp)
        out.add("     ERROR: %s%.*s\n", "Rejected by agent, ",
                static_cast<int>(strnlen(resp->reason, sizeof resp->reason)), resp->reason);
    else
        out.add("     ERROR: %s%d - %s\n", "Communication error, ", rc, std::strerror(rc));
    out.flush();
}

// Books a run that gave no usable figures as one executed and one failed case. Raising both keeps
// failed from passing executed in the pass rate, and the flag on the parent record makes the
// failure show there too.
void count_failure(const ChildRun &run) {
    pym_suite_ *s = run.tc->suite;
    s->executed.fetch_add(1);
    s->failed.fetch_add(1);
    run.parent->failed.store(true);
}

// Fills the request: false (after printing why) when a text is too long.
bool fill_request(const ChildRun &run, pym_spawn_request &req) {
    const pym_suite_ *s = run.tc->suite;
    const std::string path = blank_path(run.tc);
    const std::string vars_copy = joined_vars(s);
    // A null vars stands for "no variables" from here on: it skips the length test and the copy,
    // and leaves PYM_AGENT_FLAG_VARS clear.
    const char *vars = vars_copy.empty() ? nullptr : vars_copy.c_str();
    if (path.size() > kPathMax)
        std::printf("size of test case name cannot be greater than %d\n", static_cast<int>(kPathMax));
    else if (std::strlen(s->program) > kProgramMax)
        std::printf("size of process name cannot be greater than %d\n", static_cast<int>(kProgramMax));
    else if (vars && std::strlen(vars) > kVarsMax)
        std::printf("size of name value pairs cannot be greater than %d\n", static_cast<int>(kVarsMax));
    else {
        req.hdr.magic = htonl(PYM_AGENT_MAGIC);
        // Copied without htonl because the address is already in network order: the transport uses
        // the same value directly as s_addr.
        req.hdr.node = run.tc->node_addr;
        req.hdr.pid = htonl(static_cast<uint32_t>(getpid()));
        req.hdr.type = PYM_AGENT_SPAWN_REQUEST;
        req.hdr.version = PYM_AGENT_VERSION;
        req.verbosity = static_cast<uint8_t>(s->verbosity);
        req.flags = htons(static_cast<uint16_t>((s->strict ? PYM_AGENT_FLAG_STRICT : 0) |
                                                (vars ? PYM_AGENT_FLAG_VARS : 0)));
        req.task = htons(run.task);
        req.seq = htons(run.seq);
        req.spawn_count = htons(static_cast<uint16_t>(run.spawn_count));
        req.node_num = htons(static_cast<uint16_t>(run.tc->node_num));
        // The copies leave out the terminator. What follows each text in its array is whatever the
        // caller put there, so req must come in zeroed, as run_remote's req{} does.
        std::memcpy(req.program, s->program, std::strlen(s->program));
        if (vars) std::memcpy(req.vars, vars, std::strlen(vars));
        std::memcpy(req.path, path.data(), path.size());
        return true;
    }
    std::printf("FAILED: Invalid args for agent\n");
    return false;
}

// Prints in one of two layouts, chosen by the status: the agent's text for a nonzero one, the
// figures for 0. The message is still in network order here.
void print_result(const ChildRun &run, const Where &w, const pym_result_indication &res) {
    OutBuffer out;
    char spawn[32] = "";
    if (run.spawn_count > 1) std::snprintf(spawn, sizeof spawn, " spawn=%d", run.spawn_count);
    if (res.status != 0) {
        // The text stands where the counts would, up to the message's end.
        const char *text = reinterpret_cast<const char *>(&res) + offsetof(pym_result_indication, failed);
        const int len = static_cast<int>(strnlen(text, sizeof res - offsetof(pym_result_indication, failed)));
        // An end by terminate or restart is shown with the spawn count and no "ERROR: ", while
        // other nonzero statuses get the prefix and no spawn count.
        const bool asked = res.status == PYM_AGENT_STATUS_TERMINATE || res.status == PYM_AGENT_STATUS_RESTART;
        out.add("\n%s %s:%s[PROC %d node=%s%s]\n     %s%.*s\n", "----", w.path, w.seq, w.task, w.node,
                asked ? spawn : "", asked ? "" : "ERROR: ", len, text);
        out.flush();
        return;
    }
    // Converted once here, since the choice between FAILED and PASSED, the pass rate and the
    // figure lines all need host order. The elapsed time is a 64-bit value and so takes be64toh.
    const uint32_t executed = ntohl(res.executed), failed = ntohl(res.failed);
    out.add("\n%s %s:%s[PROC %d node=%s%s]\n", "----", w.path, w.seq, w.task, w.node, spawn);
    if (failed > 0)
        out.add("     SUMMARY: FAILED (pass rate=%d%%)\n",
                pass_rate(executed, failed));
    else
        out.add("     SUMMARY: PASSED\n");
    add_figure_lines(out, executed, failed, ntohl(res.checkpoints), be64toh(res.elapsed_ms));
    out.flush();
}

}  // namespace

// Runs the case on its node and adds the outcome to the suite's counters. What can fail locally is
// done before the agent is contacted; then the process is started and its result awaited on the
// same connection. Each early exit counts one failure and returns false; true comes back only when
// the agent reports a restart.
bool run_remote(const ChildRun &run) {
    pym_suite_ *s = run.tc->suite;
    char node_text[32];
    const int conv = pym_od_node_id_to_string(run.tc->node_addr, node_text, sizeof node_text);
    if (conv != 0) {
        std::printf("FAILED: Conversion of node ID failed: %d - %s\n", conv, std::strerror(conv));
        count_failure(run);
        return false;
    }
    pym_spawn_request req{};
    if (!fill_request(run, req)) {
        count_failure(run);
        return false;
    }
    // Allocated before the process is started, so a lack of memory ends the run while nothing is
    // running on the node yet.
    std::unique_ptr<pym_result_indication> res(new (std::nothrow) pym_result_indication());
    if (!res) {
        std::printf("FAILED: Failed to allocate result indication message\n");
        count_failure(run);
        return false;
    }
    Where w;
    where_of(run, node_text, w);
    pym_spawn_response resp{};
    int conn = -1;
    // conn is set only when this returns 0. It then passes to pym_get_remote_process_result, which
    // closes it whatever happens, so no path here has to close it.
    int rc = pym_spawn_remote_process(run.tc->node_addr, run.tc->node_port, &req, &resp, &conn);
    if (rc != 0) {
        std::printf("FAILED: spawn_remote_process()\n");
        print_remote_error(w, rc, &resp);
        count_failure(run);
        return false;
    }
    rc = pym_get_remote_process_result(run.tc->node_addr, conn, res.get());
    if (rc != 0) {
        std::printf("FAILED: get_remote_process_result()\n");
        print_remote_error(w, rc, nullptr);
        count_failure(run);
        return false;
    }
    bool restart = false;
    // The failed field is a count only with status 0. Otherwise the agent's text starts at that
    // place, and reading it as a number would give nonsense.
    const uint32_t failed = res->status == 0 ? ntohl(res->failed) : 0;
    switch (res->status) {
    case 0:
        s->executed.fetch_add(ntohl(res->executed));
        s->failed.fetch_add(failed);
        s->checkpoints.fetch_add(ntohl(res->checkpoints));
        if (failed > 0) {
            run.parent->failed.store(true);
            // The queue entry takes its own copy of the summary and of the node text, so res and
            // node_text may go when this function returns. The pid is 0 because the process isn't
            // a local one.
            queue_child_report(s, res->summary, ntohl(res->summary_len), {run.task, 0, node_text});
        }
        break;
    // A requested end counts as one executed case and no failure; the parent record stays
    // unmarked.
    case PYM_AGENT_STATUS_TERMINATE: s->executed.fetch_add(1); break;
    case PYM_AGENT_STATUS_RESTART:
        s->executed.fetch_add(1);
        restart = true;
        break;
    default:
        std::printf("FAILED: remote status not success\n");
        count_failure(run);
        break;
    }
    // At verbosity 0 only a run with failed cases is printed. For a nonzero status failed is 0, so
    // the agent's text appears only at a higher verbosity.
    if (s->verbosity > 0 || failed > 0) print_result(run, w, *res);
    return restart;
}

}  // namespace pym
