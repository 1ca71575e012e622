// The result fetch and the kind-word check of every network service.
#include "result_fetch.h"

#include <cstdio>
#include <cstdlib>

#include "async_internal.h"
#include "error_record.h"

namespace qel::net {

// Retains and locks the operation by id, then puts it under a LockedOp, so that the two refusals
// after that point give it up on return. Only the last step, op.release(), hands it to the caller
// still held.
cerrno fetch_result(const qel_async_handle *handle, uint32_t opcode, qel_async_ctx **out,
                    const FetchCodes &codes) noexcept {
    qel_async_ctx *ctx = nullptr;
    *out = nullptr;
    if (const cerrno rc = qel_async_impl_retain_and_lock_ctx(handle->op_id, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get OP ID 0x%x opcode %d, '%s'", codes.no_op, handle->op_id,
                         int(handle->opcode), cerr_strerror(rc));
        return rc;
    }
    // The pair used in the records. Asked for opcode 5 with a handle that says 5 while the context
    // says 7, a service with check_handle_opcode set logs 5, the others log 7; both refuse.
    const bool by_handle = codes.check_handle_opcode;
    const uint32_t named_id = by_handle ? handle->op_id : ctx->op_id;
    const uint32_t named_opcode = by_handle ? handle->opcode : ctx->opcode;
    async::LockedOp op(ctx);
    // A handle naming another operation's id must not read that operation
    // as this kind.
    if (ctx->opcode != opcode || (by_handle && handle->opcode != opcode)) {
        QEL_ERROR_RECORD("ERROR: %s: OP ID 0x%x opcode %d, result requested for wrong opcode %d",
                         codes.wrong_opcode, named_id, int(named_opcode), int(opcode));
        return codes.wrong_opcode_rc;
    }
    if (ctx->result_provided == 0) {
        QEL_ERROR_RECORD("ERROR: %s: OP ID 0x%x opcode %d, result not available yet", codes.pending, named_id,
                         int(named_opcode));
        return QEL_ASYNC_PENDING;
    }
    *out = op.release();
    return 0;
}

void bad_magic(const char *code, const char *service, const char *kind, uint32_t value, const char *fn,
               int line) noexcept {
    // The record is written first because abort does not return; a null service only leaves out
    // the standard error line.
    QEL_ERROR_RECORD("ERROR: %s: Invalid %s ctx magic value 0x%x at %s():%d", code, kind, value, fn, line);
    if (service != nullptr)
        std::fprintf(stderr, "%s: invalid %s ctx magic value 0x%x at %s():%d\n", service, kind, value, fn, line);
    std::abort();
}

}  // namespace qel::net
