#include "ds/sign/signature.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string_view>

#include <wob/ch_pf_verify.h>
#include <wob/ch_trace.h>

#include "ds/alloc.h"
#include "ds/result.h"
#include "ds/sign/key.h"

namespace wob::ds {
namespace {

constexpr std::string_view kRootStart = "<ds:DiagnosticSignatures";
constexpr std::string_view kSigStart = "<ds:DigitallySigned>";
constexpr std::string_view kSigEnd = "</ds:DigitallySigned>";
constexpr std::string_view kRootEnd = "</ds:DiagnosticSignatures>";
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\"?>";

struct SplitFree {
    void operator()(ds_signature_split_t *s) const {
        free(s->content);
        free(s->signature);
        free(s);
    }
};
using Split = std::unique_ptr<ds_signature_split_t, SplitFree>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

// White space, one "<?xml ... ?>" holding no tag, white space: the reader
// takes no document without its declaration.
bool unsigned_prefix_ok(std::string_view s) {
    s = skip_blanks(s);
    if (!s.starts_with("<?xml")) return false;
    const auto end = s.find("?>");
    if (end == std::string_view::npos || s.substr(1, end).find_first_of("<>") != std::string_view::npos)
        return false;
    return skip_blanks(s.substr(end + 2)).empty();
}

// The alphabet, a length that is a multiple of 4, "=" only as the last one
// or two characters.
bool strict_base64(std::string_view s) {
    if (s.empty() || s.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
    for (char c : s.substr(0, s.size() - pad)) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// The position of marker, found exactly once in doc, or npos (missing or
// repeated).
std::size_t find_once(std::string_view doc, std::string_view marker) {
    const auto at = doc.find(marker);
    if (at == std::string_view::npos || doc.find(marker, at + 1) != std::string_view::npos)
        return std::string_view::npos;
    return at;
}

// Cuts signature and content out of doc, or gives null (traced) with *code:
// 1 when doc cannot be split, 1032 when its signature text is no strict
// base64 (it cannot verify), 2 without memory.
Split signature_split(std::string_view doc, uint32_t *code) {
    *code = kFailed;
    Split split(static_cast<ds_signature_split_t *>(alloc_zeroed(sizeof(ds_signature_split_t))));
    if (!split) {
        CH_TRACE(DS, ERROR, "memory malloc error");
        *code = kNoMemory;
        return nullptr;
    }
    const std::size_t at[4] = {find_once(doc, kRootStart), find_once(doc, kSigStart),
                               find_once(doc, kSigEnd), find_once(doc, kRootEnd)};
    // A marker written twice counts as missing: its first one may be unsigned.
    const bool missing = at[0] == std::string_view::npos || at[1] == std::string_view::npos ||
                         at[2] == std::string_view::npos || at[3] == std::string_view::npos;
    if (at[0] == std::string_view::npos) {
        CH_TRACE(DS, ERROR, "tag %s> missing.", "<ds:DiagnosticSignatures");
    } else if (at[1] == std::string_view::npos) {
        CH_TRACE(DS, ERROR, "tag %s missing.", "<ds:DigitallySigned>");
    } else if (at[2] == std::string_view::npos) {
        CH_TRACE(DS, ERROR, "tag %s missing.", "</ds:DigitallySigned>");
    } else if (at[3] == std::string_view::npos) {
        CH_TRACE(DS, ERROR, "tag %s missing", "</ds:DiagnosticSignatures>");
    }
    if (missing) {
        CH_TRACE(DS, ERROR, "failed to split raw ds");
        return nullptr;
    }
    const std::size_t sig_begin = at[1] + kSigStart.size();
    const std::size_t root_end = at[3] + kRootEnd.size();
    const bool ordered = at[0] < at[1] && sig_begin <= at[2] && at[2] + kSigEnd.size() <= at[3];
    // In order, the root's name is followed by at least the signature's start.
    const char after_root_name = ordered ? doc[at[0] + kRootStart.size()] : '\0';
    if (!ordered || (after_root_name != '>' && !is_blank(after_root_name)) ||
        !unsigned_prefix_ok(doc.substr(0, at[0])) || !skip_blanks(doc.substr(root_end)).empty()) {
        CH_TRACE(DS, ERROR, "failed to split raw ds");
        return nullptr;
    }
    const std::string_view sig = doc.substr(sig_begin, at[2] - sig_begin);
    // A tag inside the signature element is the document's fault; any other
    // text that is not base64 is a signature that does not verify.
    if (sig.find('<') != std::string_view::npos) {
        CH_TRACE(DS, ERROR, "failed to split digital signature");
        return nullptr;
    }
    if (!strict_base64(sig)) {
        CH_TRACE(DS, ERROR, "failed to verify DS signature.");
        *code = kSignVerifyFailed;
        return nullptr;
    }
    const std::string_view head = doc.substr(at[0], at[1] - at[0]);
    const std::string_view tail = doc.substr(at[2] + kSigEnd.size(), root_end - at[2] - kSigEnd.size());
    split->signature = copy_text(sig.data(), sig.size());
    // Room for the signature behind the content: the check reads both in one
    // buffer, and the content gets its NUL back after it.
    split->content = static_cast<char *>(alloc_zeroed(head.size() + tail.size() + sig.size() + 1));
    if (split->signature == nullptr || split->content == nullptr) {
        CH_TRACE(DS, ERROR, "memory malloc error");
        *code = kNoMemory;
        return nullptr;
    }
    memcpy(split->content, head.data(), head.size());
    memcpy(split->content + head.size(), tail.data(), tail.size());
    split->signature_len = static_cast<uint32_t>(sig.size());
    split->content_len = static_cast<uint32_t>(head.size() + tail.size());
    return split;
}

uint32_t base64_rsa_signature_verify(ds_signature_split_t &split) {
    CH_TRACE(DS, TRACE, "dsg_sig_len=%d, dsg_sig=%s", static_cast<int>(split.signature_len),
             split.signature);
    const std::span<const uint8_t> key = signature_key();
    if (key.size() != kKeyRecordSize) {
        CH_TRACE(DS, ERROR, "no signature key built in");
        return kSignVerifyFailed;
    }
    const std::size_t total = std::size_t{split.content_len} + split.signature_len;
    memcpy(split.content + split.content_len, split.signature, split.signature_len);
    const uint8_t ok = ch_pf_verify_base64_rsa_signature_buffer(
        split.content, static_cast<int>(total), static_cast<int>(split.content_len),
        static_cast<int>(split.signature_len), key.data(), static_cast<int>(key.size()));
    split.content[split.content_len] = '\0';
    if (ok == 1) return kOk;
    CH_TRACE(DS, ERROR, "failed to verify DS signature.");
    return kSignVerifyFailed;
}

}  // namespace

uint32_t signature_verify(const char *text, char **parse_text) {
    if (parse_text != nullptr) *parse_text = nullptr;
    CH_TRACE(DS, TRACE, "Do DS signature verify.");
    if (text == nullptr) {
        CH_TRACE(DS, ERROR, "Can't split signature from DS content");
        return kFailed;
    }
    uint32_t split_code = kOk;
    Split split = signature_split(text, &split_code);
    if (!split) {
        if (split_code == kFailed) CH_TRACE(DS, ERROR, "Can't split signature from DS content");
        CH_TRACE(DS, TRACE, "signature not passed verification");
        return split_code;
    }
    uint32_t rc = base64_rsa_signature_verify(*split);
    if (rc == kOk && parse_text != nullptr) {
        const std::size_t n = kDeclaration.size() + split->content_len;
        char *out = static_cast<char *>(alloc_zeroed(n + 1));
        if (out == nullptr) {
            rc = kNoMemory;
        } else {
            memcpy(out, kDeclaration.data(), kDeclaration.size());
            memcpy(out + kDeclaration.size(), split->content, split->content_len);
            *parse_text = out;
        }
    }
    CH_TRACE(DS, TRACE, "signature %spassed verification", rc == kOk ? "" : "not ");
    return rc;
}

}  // namespace wob::ds

extern "C" uint32_t call_home_ds_signature_verify(const char *text, uint32_t) {
    return wob::ds::signature_verify(text, nullptr);
}
