/*
 * Message builders: a filled notify info in, a new message text out (free it
 * with free), or null when the message cannot be built. Each honours the
 * notify info's size limit (0: none) and may run on many threads at once,
 * each with its own notify info.
 */
#ifndef WOB_CH_MSG_H
#define WOB_CH_MSG_H

#include <wob/ch_api.h>
#include <wob/ch_notify.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The XML call-home message: a SOAP 1.2 envelope with the event, customer
 * data, the chassis and its cards, and the command outputs as attachments.
 * Values are escaped, and bytes XML cannot carry (control bytes other than
 * tab, LF and CR; bytes that are not UTF-8) are dropped or written as '?'.
 * Under a size limit optional parts go first; null when even the required
 * parts do not fit. Takes over the attachments' texts: their pointers in
 * info are null afterwards. Nothing else in info changes.
 */
WOB_API char *ch_build_xml_msg(ch_notify_info *info);

/*
 * Plain-text messages, one "label : value" line per fact and an empty line
 * at the end; over the size limit the text ends with "....\n" and the final
 * newline. The short text has four lines. The long text adds the customer
 * data, each card and each command output, and takes over the attachments'
 * command and output texts (their pointers in info are null afterwards).
 */
WOB_API char *ch_build_short_text_msg(ch_notify_info *info);
WOB_API char *ch_build_long_text_msg(ch_notify_info *info);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_MSG_H */
