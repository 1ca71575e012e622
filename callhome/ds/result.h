// The result codes the signature manager, files and envelope give (texts
// from ch_get_error_string).
#pragma once

#include <stdint.h>

namespace wob::ds {

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kFailed = 1;
inline constexpr uint32_t kNoMemory = 2;
inline constexpr uint32_t kNoChange = 4;
inline constexpr uint32_t kEnvVarNotFound = 1005;
inline constexpr uint32_t kNullFileText = 1012;
inline constexpr uint32_t kUnknownDs = 1017;
inline constexpr uint32_t kParseFailed = 1019;
inline constexpr uint32_t kRegisterFailed = 1021;
inline constexpr uint32_t kSignVerifyFailed = 1032;

// Runs.
inline constexpr uint32_t kCannotRun = 1003;
inline constexpr uint32_t kUnknownEvent = 1006;
inline constexpr uint32_t kExecLimit = 1011;
inline constexpr uint32_t kUnresolvedVars = 1028;

}  // namespace wob::ds
