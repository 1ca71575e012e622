/*
 * One e-mail through one SMTP server, over libcurl.
 *
 * The mail is composed as text (CRLF line ends), spooled to a private file in
 * the layer's working directory and uploaded from that file; libcurl stuffs
 * leading dots and ends the data itself. Any number of threads may send at
 * once: each mail has its own handle, buffer and spool file, and the only
 * shared state is the mail counter, whose numbers are taken atomically.
 *
 * Addresses, the server and the subject are refused (26) when they hold a
 * CR, an LF or any other control character, so that no caller's text can add
 * a header or an SMTP command. A server that stops answering is given up
 * after "wob.pf.mail.stall.sec" seconds (default 60) below one byte a second.
 */
#ifndef WOB_CH_PF_MAIL_H
#define WOB_CH_PF_MAIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <wob/ch_pf_api.h>
#include <wob/ch_pf_types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct curl_slist;

/*
 * Sends body from `from` to every comma-separated piece of `to` (and to cc,
 * as one more recipient) through server ("host" or "host:port"), trying up
 * to `tries` times with pause_ms (taken as 32 bits) after each failed try.
 * The mail goes to the recipients the server accepts; each one it refuses is
 * written at ERROR, and a try fails only when it accepts none. reply_to and
 * cc may be null or empty. cfg may be null; only its detail_debug is read.
 * 0 sent; 26 a required argument null, or a control character in server,
 * to, from, reply_to, cc or subject; 2 no memory or no libcurl handle; 1
 * date, spool file, libcurl option or empty recipient list; 34 every attempt
 * failed (or tries below 1).
 */
WOB_PF_API int ch_pf_smtp_send_mail(const char *server, const char *to, const char *from,
                                    const char *reply_to, const char *cc, const char *subject,
                                    const char *body, int tries, uint64_t pause_ms,
                                    const ch_pf_transport_cfg *cfg);

/*
 * The stages of a mail. The fill stages write at *pos, advance *pos and lower
 * *left by what they wrote (always NUL-terminated); a line that does not fit
 * fails the stage and is not cut. ch_pf_smtp_send_mail takes its mail's
 * number once, for both its Message-ID and its spool file; the stages below
 * read or take the process's mail counter themselves.
 */

/* *out = the whole mail text (free it), its Message-ID showing the counter
 * as it stands: 0; 2 no memory; 1 date or id. */
WOB_PF_API int ch_pf_smtp_compose_mail(const char *to, const char *from, const char *reply_to,
                                       const char *cc, const char *subject, const char *body,
                                       char **out);
/* "Date: <local time, RFC 5322 form> \r\n": 0, or 1. */
WOB_PF_API int ch_pf_smtp_mail_fill_date(char **pos, size_t *left);
/* "Message-ID: <%04x of the mail counter as it stands, then the local time
 * @host>\r\n": 0 or 1. */
WOB_PF_API int ch_pf_smtp_mail_fill_id(char **pos, size_t *left);
/* From, Reply-To (when not empty), one To per non-empty piece of to, Cc (when
 * not empty), Subject: 0, or 2. */
WOB_PF_API int ch_pf_smtp_mail_fill_header(char **pos, size_t *left, const char *to,
                                           const char *from, const char *reply_to,
                                           const char *cc, const char *subject);
/* The empty line, then each non-empty line of body (one trailing CR taken
 * off) ended by CRLF: 0, or 2. */
WOB_PF_API int ch_pf_smtp_mail_fill_body(char **pos, size_t *left, const char *body);

/* Takes the next mail number, names its spool file into name (PATH_MAX
 * bytes) and creates it with text: 0 and *file open for reading at its
 * start, or 1. */
WOB_PF_API int ch_pf_smtp_file_prepare(char *name, FILE **file, const char *text);
/* Takes the next mail number and names its spool file into name (PATH_MAX
 * bytes): the name's length, or 0 when it does not fit. */
WOB_PF_API size_t ch_pf_smtp_compose_filename(char *name);
/* Creates path afresh (a stale file or link of that name is removed first,
 * never followed), mode 0600, writes text and hands the descriptor back as
 * *file, rewound: 0, or 1 with nothing left at path. */
WOB_PF_API int ch_pf_smtp_file_create(const char *path, FILE **file, const char *text);
/* A libcurl handle (*handle) sending file to server; *rcpt gets the
 * recipient list, freed by the caller after the transfer: 0; 2 no handle; 1
 * an option refused or no recipient. reply_to is not read. */
WOB_PF_API int ch_pf_smtp_create_curl(void **handle, FILE *file, const char *server,
                                      const char *to, const char *from, const char *reply_to,
                                      const char *cc, struct curl_slist **rcpt,
                                      const ch_pf_transport_cfg *cfg);
/* Each non-empty piece of to, then cc when not empty: a new list, or null
 * when empty or out of memory. */
WOB_PF_API struct curl_slist *ch_pf_smtp_curl_receiver_create(const char *to, const char *cc);
/* Runs the transfer up to tries times, from the spool file's start each time,
 * sleeping pause_ms after each failure: 0 sent, 34 not. */
WOB_PF_API int ch_pf_smtp_perform_mail(void *handle, int tries, uint64_t pause_ms);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_PF_MAIL_H */
