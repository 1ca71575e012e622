/*
 * HTTP(S) transport of call-home and its CA bundle.
 *
 * Every transfer runs under one process-wide mutex and fills one 256 KiB
 * reply buffer, so transfers go one at a time; each makes and cleans up its
 * own libcurl handle (no connection reuse). Only "http" and "https" URLs are
 * followed (scheme in any case); HTTPS checks the peer and its host name
 * against the CA file below "wob.pf.root" when that file is trusted, else
 * against libcurl's default store. Only a reply with a 2xx status counts as
 * sent; a redirect is not followed and counts as not sent. Trace lines
 * (module TRANS) never show a URL's user and password.
 *
 * Results: 0 success, 1 generic error, 2 no memory, 26 invalid parameter or
 * no transfer handle (also before ch_pf_http_init), 34 message not sent.
 */
#ifndef WOB_CH_PF_HTTP_H
#define WOB_CH_PF_HTTP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>
#include <wob/ch_pf_api.h>
#include <wob/ch_pf_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the reply buffer; a reply holds at most CH_PF_HTTP_RESP_MAX bytes. */
#define CH_PF_HTTP_RESP_BUF_SIZE 262144
#define CH_PF_HTTP_RESP_MAX (CH_PF_HTTP_RESP_BUF_SIZE - 2)

/* The reply buffer: text (null while the layer is down) and fill position. */
typedef struct ch_pf_resp_buf_ {
    char *buf;
    int32_t pos;
} ch_pf_resp_buf;

/* Touched only under the HTTP mutex. */
WOB_PF_API extern ch_pf_resp_buf resp_buf;
/* 1 once ch_pf_http_init succeeded; cleared by ch_pf_curl_destroy. */
WOB_PF_API extern uint8_t http_is_init;
/* 1 while the CA file exists, passed the ownership checks and is named to
 * libcurl for HTTPS. */
WOB_PF_API extern uint8_t ca_file_is_created;
/* The built-in CA bundle (PEM), chosen at build time. */
WOB_PF_API extern const char *ch_pf_ca_content;

/*
 * One-time set-up: directories, libcurl, the reply buffer, the CA file.
 * 0 (also when already done), 1 libcurl set-up failed, 2 no memory. Runs
 * before any transfer, on one thread.
 */
WOB_PF_API int ch_pf_http_init(void);
/*
 * POSTs the text msg to url with the call-home headers. 0: *reply is a new
 * copy of the reply text up to its first NUL (free it); otherwise *reply is
 * null. On a certificate failure of an https URL the trust pool fetches a
 * fresh bundle (the message is not sent again). Any thread.
 */
WOB_PF_API int ch_pf_send_http(const char *msg, const char *url, char **reply,
                               const ch_pf_transport_cfg *cfg);
/* ch_pf_send_http without proxy, verbose when DETAIL tracing is on. */
WOB_PF_API int ch_pf_send_msg_http(const char *msg, const char *url, char **reply);
/* GETs url: 0 and *buf a new buffer of exactly *len reply bytes (free it);
 * otherwise *buf is null. Settings as ch_pf_send_msg_http. Any thread. */
WOB_PF_API int ch_pf_download_ca(const char *url, void **buf, int *len);
/* Traces len bytes of buf at DETAIL level, 100 bytes a line, each line
 * ending early at a NUL byte. */
WOB_PF_API void ch_pf_http_long_buf_dump(const char *buf, int len);
/* Ends libcurl, frees the reply buffer, removes the CA file and marks the
 * layer down; no transfer may run meanwhile. */
WOB_PF_API void ch_pf_curl_destroy(void);
/* The built-in CA bundle. */
WOB_PF_API const char *ch_pf_dflt_ca_get(void);
WOB_PF_API const char *ch_pf_curl_ca_dflt_get(void);

/* Stages of the operations above. */

/* libcurl and the reply buffer: 0, 1 libcurl set-up failed, 2 no memory. */
WOB_PF_API int ch_pf_curl_init(void);
/* Writes the built-in bundle to the CA file unless a trusted one is there;
 * sets ca_file_is_created accordingly. */
WOB_PF_API void ch_pf_curl_ca_file_create(void);
/* A transfer handle with this layer's options: 0, 26 no handle (or the
 * layer is down), 1 an option was refused; *handle is null on failure. */
WOB_PF_API int ch_pf_curl_create(CURL **handle, const ch_pf_transport_cfg *cfg);
/* Sets the request method and the URL: libcurl's code of the first
 * refused one, CURLE_OK when both were set. */
WOB_PF_API CURLcode ch_pf_curl_request_init(CURL *handle, const char *method, const char *url);
/* Method, URL, body and, with tls, the verification settings: 0 or 1. */
WOB_PF_API int ch_pf_curl_post_prepare(CURL *handle, const char *msg, const char *url, int tls);
/* The call-home request headers, null on failure (curl_slist_free_all). */
WOB_PF_API struct curl_slist *ch_pf_curl_head_init(void);
/* The POST of ch_pf_send_http without its lock; *curl_code gets libcurl's
 * transfer code (0 when no transfer ran, CURLE_HTTP_RETURNED_ERROR for a
 * status other than 2xx). Call with the HTTP mutex held. */
WOB_PF_API int ch_pf_curl_send_msg(const char *msg, const char *url, char **reply,
                                   const ch_pf_transport_cfg *cfg, int *curl_code);
/* The GET of ch_pf_download_ca without its lock. */
WOB_PF_API int ch_pf_curl_download_ca(const char *url, void **buf, int *len,
                                      const ch_pf_transport_cfg *cfg);
/* True when url is https and code says the peer's certificate or the
 * local trust failed. */
WOB_PF_API bool ch_pf_curl_is_cert_issue(const char *url, CURLcode code);
/* libcurl debug callback: traces informational text and received data. */
WOB_PF_API int ch_pf_curl_trace(CURL *handle, curl_infotype type, char *data, size_t size,
                                void *userp);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_PF_HTTP_H */
