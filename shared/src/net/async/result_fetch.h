// Internal: what the network services' result fetches and integrity checks
// share. Each service passes its own record codes and its own opcode rule.
#pragma once

#include <qel/qel_async.h>

#include <cstdint>

namespace qel::net {

// The records a service's fetch writes, its code for a wrong opcode, and
// whether the handle's own opcode must name the operation too (the records
// then name the handle's id and opcode, else the context's).
struct FetchCodes {
    const char *no_op;         // the operation cannot be retained
    const char *wrong_opcode;  // another opcode's operation
    const char *pending;       // no result provided yet
    cerrno wrong_opcode_rc;
    bool check_handle_opcode;
};

// The operation of handle, of opcode and with its result provided,
// retained and locked in *ctx: the caller reads it and ends it with
// qel_async_impl_withdrawn_ctx. Otherwise a record and its code
// (QEL_ASYNC_PENDING before the result), the operation left as it was and
// *ctx null.
cerrno fetch_result(const qel_async_handle *handle, uint32_t opcode, qel_async_ctx **ctx,
                    const FetchCodes &codes) noexcept;

// A record handed in with the wrong kind word: "ERROR: %s: Invalid %s ctx
// magic value 0x%x at %s():%d" under code, and the process stops; with a
// service name the line goes to standard error too.
[[noreturn]] void bad_magic(const char *code, const char *service, const char *kind, uint32_t value,
                            const char *fn, int line) noexcept;

}  // namespace qel::net
