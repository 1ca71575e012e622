/*
 * Start-up of the call-home service inside the host process. There is no
 * stop: the service runs for the life of the process.
 */
#ifndef WOB_CH_START_H
#define WOB_CH_START_H

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Starts the thread "Call home main" and returns once it has brought the
 * service up or given up: 0 running; 54 the initialisation failed (its
 * trace lines say where); 1 the start signal or the thread could not be
 * made. Call once per process.
 */
WOB_API int ch_start(void);

/*
 * Opens the platform's debug file for appending (created 0600, never through
 * a symbolic link), writes the start banner and opens the trace buffer
 * "callhome" into ch_dbg_buf. Never fails: without a file there is no
 * banner and no buffer, and trace lines go to standard output only.
 */
WOB_API void ch_init_debug(void);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_START_H */
