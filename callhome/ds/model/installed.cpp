// The installed-signature list and its scope counts.
#include "ds/model/installed.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/engine.h"
#include "ds/model/validate.h"

namespace {

wob::ds::IdList &installed() { return wob::ds::engine().installed; }

// A step of -1 becomes 4294967295 in the cast, and adding that to a 32-bit counter wraps, so 3
// becomes 2. A scope above 1 is not counted in either direction. The scope must not change while
// the record is listed, or removal would lower the wrong counter.
void count(const ds_info_t *info, int step) {
    if (info->scope <= DS_SCOPE_SPECIFIC_USE)
        wob::ds::engine().installed_count[info->scope] += static_cast<uint32_t>(step);
}

}  // namespace

int call_home_ds_info_list_insert(ds_info_t *info) {
    if (info == nullptr || !installed().insert(info)) {
        CH_TRACE(DS, ERROR, "fail to enqueue ds info list");
        return 1;
    }
    // Counted only after the list took the record, so a refused duplicate leaves the counters as
    // they were.
    count(info, 1);
    return 0;
}

int ds_info_list_remove(ds_info_t *info) {
    if (info == nullptr || !installed().remove(info)) {
        CH_TRACE(DS, ERROR, "fail to remove ds info");
        return 1;
    }
    count(info, -1);
    return 0;
}

// Unlinks before freeing so the list keeps no dangling pointer. The result of the removal is
// ignored: a record that was not listed is traced as an error and freed all the same.
void call_home_ds_info_destroy(ds_info_t *info) {
    if (info == nullptr) return;
    ds_info_list_remove(info);
    call_home_ds_info_free(info);
}

int call_home_ds_info_replace(ds_info_t *installed_info, ds_info_t *received) {
    // The old record must leave first, since the list refuses a second record with the same id
    // value. If the insert then fails, neither is listed, and both still belong to the caller.
    if (ds_info_list_remove(installed_info) != 0) return 1;
    return call_home_ds_info_list_insert(received) != 0 ? 1 : 0;
}

ds_info_t *call_home_ds_info_lkup(const char *id) {
    return static_cast<ds_info_t *>(installed().find(ds_id_value(id)));
}

// The id in the buffer is the only cursor. Each call overwrites it with the id of the record
// returned, so passing the same buffer again moves on; a walk starts with an empty id. A null
// buffer and the end of the list return the same code.
int call_home_ds_info_getnext(ds_info_t *buffer) {
    if (buffer == nullptr) return 1017;
    const ds_info_t *next;
    if (buffer->id[0] == '\0') {
        next = static_cast<const ds_info_t *>(installed().first());
        CH_TRACE(DS, TRACE, "get the first ds");
    } else {
        next = static_cast<const ds_info_t *>(installed().after(ds_id_value(buffer->id)));
        CH_TRACE(DS, TRACE, "get the ds after \"%.8s\"", buffer->id);
    }
    if (next == nullptr) {
        CH_TRACE(DS, TRACE, "no more ds");
        return 1017;
    }
    *buffer = *next;
    // The copy is read after the lock is released, when a deinstall may
    // have freed what these point to.
    buffer->content = nullptr;
    buffer->functionality = nullptr;
    buffer->raw_file = nullptr;
    buffer->cur_script = nullptr;
    return 0;
}

qel_list *call_home_ds_list_get(void) { return installed().list(); }

uint32_t call_home_ds_num_get_byscope(uint32_t scope) {
    return scope <= DS_SCOPE_SPECIFIC_USE ? wob::ds::engine().installed_count[scope] : 0;
}
