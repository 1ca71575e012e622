// Signature documents signed at test time with one 2048-bit key that the
// engine is told to trust.
#pragma once

#include <string>

#include "signing_key.h"

namespace wob::ds::test {

inline constexpr const char *kRootStart = "<ds:DiagnosticSignatures xmlns:ds=\"urn:ds\">";
inline constexpr const char *kRootEnd = "</ds:DiagnosticSignatures>";

// Made on first use and set as the engine's key.
const wob::pf::test::SigningKey &trusted_key();

// The signed content of a root holding body: root start, body, root end.
std::string signed_content(const std::string &body);
// The declaration, the root with the signature element first inside it,
// a newline; signed by key (the trusted one by default).
std::string signed_doc(const std::string &body, const wob::pf::test::SigningKey *key = nullptr);
// A minimal signature that parses: id, name, version.
std::string signature_body(const std::string &id, const std::string &version = "1.0");

}  // namespace wob::ds::test
