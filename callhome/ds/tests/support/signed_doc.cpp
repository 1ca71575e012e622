/*
 * Wraps a body in the root element, signs exactly those bytes, and puts the signature element
 * first inside the root; the declaration and final newline stay outside the signed bytes.
 */
#include "signed_doc.h"

#include "ds/sign/key.h"

namespace wob::ds::test {

const wob::pf::test::SigningKey &trusted_key() {
    static const auto *key = [] {
        auto *k = new wob::pf::test::SigningKey(2048);
        const auto rec = k->record();
        set_signature_key_for_test(rec);
        return k;
    }();
    return *key;
}

std::string signed_content(const std::string &body) { return kRootStart + body + kRootEnd; }

std::string signed_doc(const std::string &body, const wob::pf::test::SigningKey *key) {
    const auto &k = key != nullptr ? *key : trusted_key();
    // Sets the engine's key even when another key signs, so such a document meets an engine that
    // trusts a different key.
    trusted_key();
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + kRootStart +
           "<ds:DigitallySigned>" + k.sign(signed_content(body)) + "</ds:DigitallySigned>" + body +
           kRootEnd + "\n";
}

std::string signature_body(const std::string &id, const std::string &version) {
    return "<ds:SignatureID>" + id + "</ds:SignatureID><ds:SignatureName>sig " + id +
           "</ds:SignatureName><ds:Version>" + version + "</ds:Version>";
}

}  // namespace wob::ds::test
