// One mail through one SMTP server: compose, spool, hand to libcurl, retry.
#include <wob/ch_pf_mail.h>
#include <wob/ch_trace.h>

#include "mail_internal.h"

#include <curl/curl.h>
#include <qel/qel_time.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Sends one mail synchronously: the arguments are checked, a mail number is taken, the text is
// composed in memory and written to a spool file, and a libcurl handle uploads it from that open
// stream, with retries. Each stage needs what the one before it produced, so the first failure
// ends the call with that stage's code. The mail counter is the state that calls in this file
// share.
constexpr int kOk = 0;
constexpr int kInvalid = 26;
constexpr int kNotSent = 34;

// Numbers mails for their spool files and Message-IDs; the first mail takes 1.
std::atomic<int32_t> g_mail_counter{0};

// Text that becomes a header or an SMTP command may not break a line.
bool is_clean(const char *s) {
    // Null passes because reply_to and cc may be absent; the required arguments get their own null
    // test in ch_pf_smtp_send_mail.
    if (s == nullptr) return true;
    for (; *s != '\0'; ++s) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be refused as below 0x20.
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

int32_t wob::pf::take_mail_number() {
    // fetch_add returns the old value, hence the + 1: a counter at 0 gives 1. Relaxed order is
    // enough, since no other data is published through the counter.
    return g_mail_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Only a peek: nothing is reserved, so two callers can see the same number.
int32_t wob::pf::next_mail_number() { return g_mail_counter.load(std::memory_order_relaxed) + 1; }

WOB_PF_API int ch_pf_smtp_perform_mail(void *handle, int tries, uint64_t pause_ms) {
    CURL *h = static_cast<CURL *>(handle);
    bool sent = false;
    // A null handle, or tries below 1, skips the loop and ends in kNotSent.
    for (int round = 1; h != nullptr && round <= tries; ++round) {
        // Each attempt uploads the whole spool file again.
        char *priv = nullptr;
        // The private pointer is the spool stream set by ch_pf_smtp_create_curl. A failed attempt
        // may have read part of it, and the next would then start in the middle of the mail.
        if (curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv) == CURLE_OK && priv != nullptr)
            rewind(reinterpret_cast<FILE *>(priv));
        CH_TRACE(TRANS, TRACE, "send email round %d", round);
        const CURLcode rc = curl_easy_perform(h);
        if (rc == CURLE_OK) {
            sent = true;
            break;
        }
        CH_TRACE(TRANS, TRACE, "failed to perform email, err code %d, err str %s", rc,
                 curl_easy_strerror(rc));
        qel_time_sleep(static_cast<uint32_t>(pause_ms));
    }
    if (!sent) {
        CH_TRACE(TRANS, TRACE, "failed to send out email");
        return kNotSent;
    }
    CH_TRACE(TRANS, TRACE, "email is sent successfully");
    return kOk;
}

WOB_PF_API int ch_pf_smtp_send_mail(const char *server, const char *to, const char *from,
                                    const char *reply_to, const char *cc, const char *subject,
                                    const char *body, int tries, uint64_t pause_ms,
                                    const ch_pf_transport_cfg *cfg) {
    CH_TRACE(TRANS, TRACE, "tried to send out email");
    // Only body skips the control character test, as its line breaks are content. A refused call
    // uses up no mail number.
    if (server == nullptr || to == nullptr || from == nullptr || subject == nullptr ||
        body == nullptr || !is_clean(server) || !is_clean(to) || !is_clean(from) ||
        !is_clean(reply_to) || !is_clean(cc) || !is_clean(subject)) {
        CH_TRACE(TRANS, ERROR, "invalid parameter");
        return kInvalid;
    }
    // The number comes first, so the Message-ID and the spool file agree.
    const int32_t mail_no = wob::pf::take_mail_number();
    char *text = nullptr;
    int rc = wob::pf::compose_mail(mail_no, to, from, reply_to, cc, subject, body, &text);
    if (rc != kOk) {
        CH_TRACE(TRANS, ERROR, "failed to fill msg, err %d", rc);
        return rc;
    }
    char name[PATH_MAX];
    FILE *file = nullptr;
    rc = wob::pf::file_prepare(name, sizeof name, mail_no, &file, text);
    // The text is no longer needed whether or not the spool file was written, so it is freed
    // before rc is tested.
    std::free(text);
    if (rc != kOk) {
        CH_TRACE(TRANS, ERROR, "failed to prepare file, err %d", rc);
        return rc;
    }
    void *handle = nullptr;
    curl_slist *rcpt = nullptr;
    // On failure this has already released its own handle and list, so only the success branch
    // cleans them up.
    rc = ch_pf_smtp_create_curl(&handle, file, server, to, from, reply_to, cc, &rcpt, cfg);
    if (rc != kOk) {
        CH_TRACE(TRANS, ERROR, "failed to create curl, err %d", rc);
    } else {
        rc = ch_pf_smtp_perform_mail(handle, tries, pause_ms);
        // libcurl does not copy the recipient list, so it must outlive the last attempt.
        curl_slist_free_all(rcpt);
        curl_easy_cleanup(static_cast<CURL *>(handle));
    }
    // The handle reads from this stream, so it is closed only after the last attempt; the spool
    // file then goes, sent or not.
    std::fclose(file);
    unlink(name);
    return rc;
}
