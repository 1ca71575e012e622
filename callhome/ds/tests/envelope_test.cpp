// The signed envelope: which documents split, which verify, and that only
// the signed bytes reach the parse.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <wob/ch_pf_verify.h>

#include "ds/sign/key.h"
#include "ds/sign/signature.h"
#include "signed_doc.h"
#include "trace_capture.h"

namespace {

using namespace wob::ds::test;

// The rows edit this text by its marks, so it has to hold "sig 42" exactly; FlippedSignedByte and
// SignatureInsideAnotherElement both search for it.
const std::string kBody = signature_body("42");

// Changes the first occurrence only and works on its own copy of s, so the caller's document stays
// as it was. A missing mark is reported as a failure and the text comes back unedited; without
// that report, a row could go on testing the intact document.
std::string replace(std::string s, const std::string &from, const std::string &to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

std::string sig_of(const std::string &doc) {
    // 20 is the length of "<ds:DigitallySigned>", so a points just past the tag. Neither find is
    // checked: the document must hold both tags in order, which is so for the rows that carry
    // content.
    const auto a = doc.find("<ds:DigitallySigned>") + 20;
    return doc.substr(a, doc.find("</ds:DigitallySigned>") - a);
}

// What EVP_DigestVerify says of a base64 signature over content.
int evp_verify(const std::string &content, const std::string &sig64) {
    int len = 0;
    // The decoded buffer is released with free and the context with its OpenSSL function, on the
    // early return too. len is set by the decode and is used only after sig is known to be
    // non-null.
    std::unique_ptr<unsigned char, decltype(&free)> sig(base64_decode(sig64.c_str(), &len), &free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!sig || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, trusted_key().key()) != 1)
        return 0;
    // EVP_DigestVerify can return a negative value on error; comparing with 1 folds that into 0,
    // so callers see just 0 or 1.
    return EVP_DigestVerify(ctx.get(), sig.get(), static_cast<std::size_t>(len),
                            reinterpret_cast<const unsigned char *>(content.data()), content.size()) == 1;
}

// A document and the code both entry points must return for it: 0 when it verifies, 1 when it does
// not split, 1032 when it splits but the signature check refuses it. An empty content leaves out
// the comparison with OpenSSL.
struct Row {
    const char *name;
    std::string doc;
    uint32_t code;
    std::string content;  // for rows that reach the check: the signed bytes
};

std::vector<Row> rows() {
    // The rows are edits of this one signed document. As nothing is signed again, a changed signed
    // byte leaves the old signature in place.
    const std::string v = signed_doc(kBody);
    const std::string sig = sig_of(v);
    const std::string sig_el = "<ds:DigitallySigned>" + sig + "</ds:DigitallySigned>";
    const std::string content = signed_content(kBody);
    // The signature element inside another element's text: the same signed bytes.
    const std::string inner = std::string("<?xml version=\"1.0\"?>") + kRootStart +
                              replace(kBody, "sig 42", "sig " + sig_el + "42") + kRootEnd;
    // FlippedSignedByte carries content although it must fail: its signature was made over "sig
    // 42" while the bytes now say "sig 43", so OpenSSL has to refuse it as well. Edits to the
    // base64 text give 1032, as the split still finds its markers, while moved or missing markers
    // give 1.
    return {
        {"Valid", v, 0, content},
        {"FlippedSignedByte", replace(v, "sig 42", "sig 43"), 1032, signed_content(signature_body("43"))},
        {"NoDeclaration", v.substr(v.find('\n') + 1), 1, ""},
        {"DeclarationAfterBlanks", "\n " + v, 0, content},
        {"BlanksAround", "\n \t" + v + " \n", 0, content},
        {"SignatureInsideAnotherElement", inner, 0, content},
        {"ElementBeforeRoot", replace(v, "\n<ds:Diag", "\n<ds:Version>9</ds:Version><ds:Diag"), 1, ""},
        {"CommentBeforeRoot", replace(v, "\n<ds:Diag", "\n<!-- x --><ds:Diag"), 1, ""},
        {"ElementAfterRoot", v + "<ds:Version>9</ds:Version>", 1, ""},
        {"TextAfterRoot", v + "x", 1, ""},
        {"TwoSignatureElements", replace(v, "<ds:Version>", sig_el + "<ds:Version>"), 1, ""},
        // A signature text that is no base64 cannot verify; a tag in it is the
        // document's fault.
        {"BlankInBase64", replace(v, sig, sig.substr(0, 8) + " " + sig.substr(8)), 1032, ""},
        {"LineBreaksInBase64", replace(v, sig, sig.substr(0, 64) + "\n" + sig.substr(64)), 1032, ""},
        {"OutsideTheAlphabet", replace(v, sig, sig.substr(0, 8) + "-" + sig.substr(9)), 1032, ""},
        {"PadInsideBase64", replace(v, sig, "=" + sig.substr(1)), 1032, ""},
        {"Base64NotMultipleOfFour", replace(v, sig, sig.substr(0, sig.size() - 1)), 1032, ""},
        {"EmptySignature", replace(v, sig, ""), 1032, ""},
        {"TagInBase64", replace(v, sig, sig.substr(0, 8) + "<" + sig.substr(9)), 1, ""},
        {"NoSignatureEnd", replace(v, "</ds:DigitallySigned>", ""), 1, ""},
        {"NoRootEnd", replace(v, kRootEnd, ""), 1, ""},
        {"NoRootStart", replace(v, "<ds:DiagnosticSignatures ", "<ds:Other "), 1, ""},
        {"MarkersOutOfOrder", replace(v, sig_el, "</ds:DigitallySigned>" + sig + "<ds:DigitallySigned>"), 1, ""},
        {"SignatureAfterRoot", replace(v, sig_el, "") + sig_el, 1, ""},
        {"RootStartLast", sig_el + kRootEnd + std::string(kRootStart), 1, ""},
        {"Empty", "", 1, ""},
    };
}

class Envelope : public ::testing::TestWithParam<Row> {};

// Runs each row through the C entry point and the C++ one, which must return the same code; the
// second also hands out the text meant for the parser.
TEST_P(Envelope, OnlyIntactEnvelopesVerify) {
    const Row &r = GetParam();
    EXPECT_EQ(call_home_ds_signature_verify(r.doc.c_str(), 0), r.code);
    char *parse_text = nullptr;
    EXPECT_EQ(wob::ds::signature_verify(r.doc.c_str(), &parse_text), r.code);
    if (r.code == 0) {
        ASSERT_NE(parse_text, nullptr);
        // The expected text is the declaration followed directly by the signed bytes. The newline
        // after the declaration, the outer blanks and the signature element must be gone, as in
        // BlanksAround.
        EXPECT_EQ(std::string(parse_text), "<?xml version=\"1.0\"?>" + r.content);
    } else {
        EXPECT_EQ(parse_text, nullptr);
    }
    // The caller owns the text. On a refusal the pointer is null, which free accepts.
    std::free(parse_text);
    // The platform's check and OpenSSL's agree wherever the check runs.
    if (!r.content.empty()) {
        EXPECT_EQ(evp_verify(r.content, sig_of(r.doc)), r.code == 0 ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Envelope, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EnvelopeTrace, MissingMarkerIsNamed) {
    const std::string doc = replace(signed_doc(kBody), "</ds:DigitallySigned>", "");
    // The capture has to exist before the call, or the two messages would be lost: one names the
    // marker, the other says that the split as a whole failed.
    wob::test::TraceCapture capture;
    EXPECT_EQ(call_home_ds_signature_verify(doc.c_str(), 0), 1u);
    EXPECT_NE(capture.text().find("tag </ds:DigitallySigned> missing."), std::string::npos);
    EXPECT_NE(capture.text().find("Can't split signature from DS content"), std::string::npos);
}

// Swaps the key under one unchanged document, so each 1032 comes from the key and not from the
// text. The key setting outlives the calls, which makes the order of these steps matter.
TEST(EnvelopeKey, OtherOrMissingKeysRefuse) {
    const std::string doc = signed_doc(kBody);
    const wob::pf::test::SigningKey other(2048);
    const auto other_rec = other.record();
    wob::ds::set_signature_key_for_test(other_rec);
    EXPECT_EQ(call_home_ds_signature_verify(doc.c_str(), 0), 1032u);
    // A record that is not 576 bytes, and none at all.
    auto short_rec = trusted_key().record();
    short_rec.pop_back();
    wob::ds::set_signature_key_for_test(short_rec);
    EXPECT_EQ(call_home_ds_signature_verify(doc.c_str(), 0), 1032u);
    wob::ds::set_signature_key_for_test({});
    if (wob::ds::signature_key().empty()) {  // a build with WOB_DS_KEY_RECORD left empty
        wob::test::TraceCapture capture;
        EXPECT_EQ(call_home_ds_signature_verify(doc.c_str(), 0), 1032u);
        EXPECT_NE(capture.text().find("no signature key built in"), std::string::npos);
    }
    // Puts the trusted key back, since the setting is shared by the process and other tests expect
    // documents signed with it to verify. The final 0 also shows that the document was good all
    // along.
    const auto rec = trusted_key().record();
    wob::ds::set_signature_key_for_test(rec);
    EXPECT_EQ(call_home_ds_signature_verify(doc.c_str(), 0), 0u);
}

TEST(EnvelopeInterop, SignedByTheOpensslToolVerifies) {
    char dir[] = "/tmp/ds_envelope_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so dir has to be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before the tool reads them.
    std::ofstream(d + "/key.pem") << trusted_key().pem();
    std::ofstream(d + "/content", std::ios::binary) << signed_content(kBody);
    // The && carries a failed signing into the exit status. The -A option keeps the base64 on one
    // line, which is needed because a line break inside the signature makes the check refuse it.
    ASSERT_EQ(std::system(("openssl dgst -sha512 -sign " + d + "/key.pem -out " + d + "/sig " + d +
                           "/content && openssl base64 -A -in " + d + "/sig -out " + d + "/sig.b64")
                              .c_str()),
              0);
    std::ifstream in(d + "/sig.b64");
    std::string sig64((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::system(("rm -rf " + d).c_str());
    // Puts the envelope together by hand, with the signature right after the root start. Taking
    // that element out again must give exactly the bytes the tool signed, or the check ends in
    // 1032.
    const std::string doc = std::string("<?xml version=\"1.0\"?>\n") + kRootStart + "<ds:DigitallySigned>" +
                            sig64 + "</ds:DigitallySigned>" + kBody + kRootEnd + "\n";
    EXPECT_EQ(call_home_ds_signature_verify(doc.c_str(), 0), 0u);
}

}  // namespace
