// A case run on another node: the agent there starts the process and sends
// its figures back.
#include "process.h"

#include "out_buffer.h"
#include "variables.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace pym {

namespace {

// The longest texts a request may carry, in characters without the terminator. They are tested
// before the unbounded memcpy calls in fill_request, so a program name of 127 characters is sent
// and one of 128 refused.
inline constexpr size_t kPathMax = 255;
inline constexpr size_t kProgramMax = 127;
inline constexpr size_t kVarsMax = 255;

// The line that opens what is printed of the run on the node.
void add_header(OutBuffer &out, const ChildRun &run, const char *node, int spawn_count) {
    char where[64];
    if (spawn_count > 1)
        std::snprintf(where, sizeof where, "node=%s spawn=%d", node, spawn_count);
    else
        std::snprintf(where, sizeof where, "node=%s", node);
    add_child_header(out, run.tc, run.tc->seq_count > 1 ? run.seq : 0, run.task, where);
}

void print_remote_error(const ChildRun &run, const char *node, int rc, const pym_spawn_response *resp) {
    OutBuffer out;
    // The 0 keeps the spawn count out of the header, whatever run.spawn_count is.
    add_header(out, run, node, 0);
    // A refusal by the agent arrives as -1 together with its response. After a failed result fetch
    // resp is null, so rc is shown as an error number instead. The reason need not be terminated,
    // hence strnlen and the precision.
    if (rc == -1 && resp)
        out.add("     ERROR: %s%.*s\n", "Rejected by agent, ",
                static_cast<int>(strnlen(resp->reason, sizeof resp->reason)), resp->reason);
    else
        out.add("     ERROR: %s%d - %s\n", "Communication error, ", rc, std::strerror(rc));
    out.flush();
}

// Fills the request: false (after printing why) when a text is too long.
bool fill_request(const ChildRun &run, pym_spawn_request &req) {
    const pym_suite_ *s = run.tc->suite;
    const std::string path = joined_path(run.tc, ' ', false);
    const std::string vars_copy = joined_vars(s);
    // Null when the suite has no variables, which skips the check and the copy and leaves
    // PYM_AGENT_FLAG_VARS unset.
    const char *vars = vars_copy.empty() ? nullptr : vars_copy.c_str();
    if (path.size() > kPathMax)
        std::printf("size of test case name cannot be greater than %d\n", static_cast<int>(kPathMax));
    else if (std::strlen(s->program) > kProgramMax)
        std::printf("size of process name cannot be greater than %d\n", static_cast<int>(kProgramMax));
    else if (vars && std::strlen(vars) > kVarsMax)
        std::printf("size of name value pairs cannot be greater than %d\n", static_cast<int>(kVarsMax));
    else {
        req.hdr.magic = htonl(PYM_AGENT_MAGIC);
        // Already in network order, as the transport puts this value into s_addr unchanged; a
        // htonl here would turn the address round.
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
        // No terminators are copied, so the bytes behind each text are those req came with. The
        // caller has to pass it zeroed.
        std::memcpy(req.program, s->program, std::strlen(s->program));
        if (vars) std::memcpy(req.vars, vars, std::strlen(vars));
        std::memcpy(req.path, path.data(), path.size());
        return true;
    }
    std::printf("FAILED: Invalid args for agent\n");
    return false;
}

void print_result(const ChildRun &run, const char *node, const pym_result_indication &res) {
    OutBuffer out;
    if (res.status != 0) {
        // The text stands where the counts would, up to the message's end.
        const char *text = reinterpret_cast<const char *>(&res) + offsetof(pym_result_indication, failed);
        const int len = static_cast<int>(strnlen(text, sizeof res - offsetof(pym_result_indication, failed)));
        // Terminate and restart are ends the agent reports with a plain text. Any other nonzero
        // status is shown as an error, and without the spawn count.
        const bool asked = res.status == PYM_AGENT_STATUS_TERMINATE || res.status == PYM_AGENT_STATUS_RESTART;
        add_header(out, run, node, asked ? run.spawn_count : 0);
        out.add("     %s%.*s\n", asked ? "" : "ERROR: ", len, text);
        out.flush();
        return;
    }
    add_header(out, run, node, run.spawn_count);
    // The figures are in network order up to this call; elapsed_ms is 64 bits wide and needs
    // be64toh where the counts take ntohl.
    add_child_summary(out, ntohl(res.executed), ntohl(res.failed), ntohl(res.checkpoints),
                      be64toh(res.elapsed_ms));
    out.flush();
}

// How the process on the node ended, as the agent tells it.
EndKind end_of(const pym_result_indication &res) {
    // Status 0 alone doesn't make a good run: with 0 executed cases it becomes kNothingRan, with 5
    // it is kFigures. A status not listed here is treated like a bad exit code.
    switch (res.status) {
    case 0: return ntohl(res.executed) == 0 ? EndKind::kNothingRan : EndKind::kFigures;
    case PYM_AGENT_STATUS_TERMINATE: return EndKind::kTerminate;
    case PYM_AGENT_STATUS_RESTART: return EndKind::kRestart;
    default: return EndKind::kExitCode;
    }
}

}  // namespace

// Starts the case on its node, waits for the result and leaves the counting to count_child_end,
// whose answer on restarting is returned. The exits before that point have no result to count, so
// each calls count_failure itself and returns false.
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
    // Obtained before anything is started on the node, so running out of memory can't leave a
    // remote process whose result nobody could take.
    std::unique_ptr<pym_result_indication> res(new (std::nothrow) pym_result_indication());
    if (!res) {
        std::printf("FAILED: Failed to allocate result indication message\n");
        count_failure(run);
        return false;
    }
    pym_spawn_response resp{};
    int conn = -1;
    // Success hands over an open connection in conn. The result call below consumes it, failing or
    // not, so it must not be closed or used here afterwards.
    int rc = pym_spawn_remote_process(run.tc->node_addr, run.tc->node_port, &req, &resp, &conn);
    if (rc != 0) {
        std::printf("FAILED: spawn_remote_process()\n");
        print_remote_error(run, node_text, rc, &resp);
        count_failure(run);
        return false;
    }
    rc = pym_get_remote_process_result(run.tc->node_addr, conn, res.get());
    if (rc != 0) {
        std::printf("FAILED: get_remote_process_result()\n");
        print_remote_error(run, node_text, rc, nullptr);
        count_failure(run);
        return false;
    }
    // Settled once, because the message lines, the counting and the printing below must agree on
    // how the run ended.
    const EndKind kind = end_of(*res);
    if (kind == EndKind::kNothingRan) std::printf("FAILED: remote process ran no test case\n");
    if (kind == EndKind::kExitCode) std::printf("FAILED: remote status not success\n");
    // With a nonzero status the agent's text begins where the counts stand, so kind has to go
    // along to tell whether these numbers are figures at all.
    const bool restart = count_child_end(
        run, kind, {ntohl(res->executed), ntohl(res->failed), ntohl(res->checkpoints), res->summary,
                    ntohl(res->summary_len)},
        {run.task, 0, node_text});
    // Read as a count only for kFigures. At verbosity 0 this decides alone whether the result is
    // printed, and text bytes taken for a number would print it wrongly.
    const uint32_t failed = kind == EndKind::kFigures ? ntohl(res->failed) : 0;
    if (s->verbosity > 0 || failed > 0) print_result(run, node_text, *res);
    return restart;
}

}  // namespace pym
