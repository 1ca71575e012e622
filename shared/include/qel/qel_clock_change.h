/*
 * Clock-change check: tells registered components when the wall clock
 * jumps (set by hand or stepped by NTP), which the monotonic timers of libqel
 * do not notice.
 *
 * One process-wide QDM timer fires every interval, read from the tunable
 * "qel.time.clock-change-check-interval-sec" at every re-arm (default 61;
 * values below 2 are taken as 2). At each firing the wall clock's advance
 * since the previous arm is compared with the monotonic clock's; when they
 * differ by a second or more, either way, a notification job is queued for
 * every registration on the dispatch manager it named (newest registration
 * first). A firing that comes late, because its dispatch manager is busy, is
 * no clock change.
 *
 * The check timer lives on the dispatch manager of one registration, the
 * host (the oldest while nothing failed). When the host is deregistered, or
 * its dispatch manager refuses to re-arm the timer, the timer moves to
 * another registration's dispatch manager, oldest first; a registration is
 * never dropped for it. A host whose dispatch manager was destroyed is
 * noticed at the next register or deregister, which moves the timer the
 * same way. When no dispatch manager takes the timer, the registrations
 * stay and checks pause (one record to "qel.gen.buffer.errors") until a
 * later register or deregister makes a new check timer.
 *
 * Thread-safe. The handler runs without the registry's lock, so it may
 * register and deregister.
 */
#ifndef QEL_QEL_CLOCK_CHANGE_H
#define QEL_QEL_CLOCK_CHANGE_H

#include <qel/qel_common.h>
#include <qel/qel_dm.h>

QEL_BEGIN_DECLS

/* Shortest interval between checks, in seconds. */
#define QEL_CLOCK_CHANGE_MIN_INTERVAL 2

/* Called on a serving thread of the registration's dispatch manager as
 * handler(id, qdm, arg) after a clock change was seen. */
typedef void (*qel_time_clock_change_handler)(uint64_t id, qel_dm_handle qdm, uint64_t arg);

/* Registers handler and stores its id (ids count up from 0 per process):
 * 0; 22 for a NULL id pointer, a 0 QDM handle or a NULL handler; 12 without
 * memory; or the QDM's code when the check timer has to be made on qdm and
 * cannot be made or armed (nothing is then kept). */
QEL_API int qel_time_clock_change_register(uint64_t *id, qel_dm_handle qdm,
                                           qel_time_clock_change_handler handler, uint64_t arg);
/* Removes the registration with that id; an id that names none is ignored.
 * A notification already queued for it then does nothing. Always 0. */
QEL_API int qel_time_clock_change_deregister(uint64_t id);

QEL_END_DECLS

#endif /* QEL_QEL_CLOCK_CHANGE_H */
