/* Umbrella header of libqel. */
#ifndef QEL_QEL_H
#define QEL_QEL_H

#include <qel/qel_async.h>
#include <qel/qel_atomic.h>
#include <qel/qel_avl.h>
#include <qel/qel_bitlist.h>
#include <qel/qel_cerrno.h>
#include <qel/qel_clock_change.h>
#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_hash.h>
#include <qel/qel_idm.h>
#include <qel/qel_if.h>
#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>
#include <qel/qel_list.h>
#include <qel/qel_md5.h>
#include <qel/qel_mem.h>
#include <qel/qel_mem_vchunk.h>
#include <qel/qel_mgd_timer.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_pak.h>
#include <qel/qel_plc.h>
#include <qel/qel_plc_shim.h>
#include <qel/qel_ppm.h>
#include <qel/qel_queue.h>
#include <qel/qel_random.h>
#include <qel/qel_rbtree.h>
#include <qel/qel_rdx.h>
#include <qel/qel_reg.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>
#include <qel/qel_shm.h>
#include <qel/qel_sm.h>
#include <qel/qel_string.h>
#include <qel/qel_sysinfo.h>
#include <qel/qel_thread.h>
#include <qel/qel_time.h>
#include <qel/qel_trace.h>
#include <qel/qel_trace_admin.h>
#include <qel/qel_tw.h>
#include <qel/qel_version.h>
#include <qel/qel_wavl.h>

#endif /* QEL_QEL_H */
