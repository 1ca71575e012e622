/*
 * Keeps the latest failure of each signature in the engine's failure list, found by id value, and
 * mirrors it to the HA standby. The local add and delete change the list and then send a record;
 * the two apply functions make the same kinds of change from what the active unit sent and send
 * nothing, so an update is not echoed back. A bulk sync replays the whole list, and the copy
 * function hands out a snapshot. Entries are allocated and freed here, and an entry is taken off
 * the list before it is freed. The caller holds the signature mutex across each call.
 */
#include "ds/model/failure.h"

#include <qel/qel_time.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/engine.h"
#include "ds/model/validate.h"
#include "ds/text_table.h"
#include "ha/ha_sync.h"

namespace {

wob::ds::IdList &history() { return wob::ds::engine().failures; }

// The id a holder names: at most 8 characters, so a record's id field and
// an id text read the same.
void holder_id(const void *holder, char (&id)[9]) {
    // Zeroing all nine bytes keeps a terminator after a full 8-character id and turns a null
    // holder into an empty id, which add and delete test for. Reading the holder as text works for
    // a ds_info_t only while id stays its first field.
    std::memset(id, 0, sizeof id);
    if (holder != nullptr) safe_strncpy(id, static_cast<const char *>(holder), sizeof id - 1);
}

// The search goes by the id's value, not its text, so the entry found can spell its id differently
// from the id passed in.
ds_failure_t *entry_of(const char *id) {
    return static_cast<ds_failure_t *>(history().find(ds_id_value(id)));
}

// The one path for sending a live entry: add passes bulk false for a single change, the bulk sync
// passes true. Delete builds its own record, since it has no stage to report.
void sync(const ds_failure_t &entry, bool bulk) {
    ds_failure_record_t record;
    ds_failure_record_fill(&entry, &record);
    ch_ha_sync_ds_failure(&record, bulk);
}

}  // namespace

const char *call_home_ds_failure_stage2letter(uint32_t stage) {
    // Indexed by ds_failure_stage, so the order must follow the enum: stage 4,
    // DS_FAIL_SIGN_VERIFY, gives "S", while stage 7 is past the end and gives "U".
    static constexpr const char *kLetter[] = {"U", "D", "F", "P", "S", "R", "A"};
    return wob::ds::table_text(kLetter, stage, "U");
}

const char *call_home_ds_failure_stage2word(uint32_t stage) {
    // Same indexing as the letters, so a new stage needs an entry at the same position in both
    // tables.
    static constexpr const char *kWord[] = {"Unknown", "Download", "File saving", "Parsing",
                                            "Sign verification", "Registration", "Acting"};
    return wob::ds::table_text(kWord, stage, "Unknown");
}

void ds_failure_record_fill(const ds_failure_t *entry, ds_failure_record_t *record) {
    // Zeroed first so that each text, copied with one byte less than its field, keeps a
    // terminator. The stage then travels twice: DS_FAIL_PARSE as the number 3 and as the letter
    // "P".
    std::memset(record, 0, sizeof *record);
    safe_strncpy(record->id, entry->id, sizeof record->id - 1);
    safe_strncpy(record->name, entry->name, sizeof record->name - 1);
    record->stage = entry->stage;
    safe_strncpy(record->stage_text, call_home_ds_failure_stage2letter(entry->stage),
                 sizeof record->stage_text - 1);
    safe_strncpy(record->error, entry->error, sizeof record->error - 1);
    record->time_sec = entry->time.tv_sec;
    record->time_nsec = entry->time.tv_nsec;
}

int call_home_ds_failure_add(const void *id_holder, const char *name, uint32_t stage,
                             const char *error) {
    char id[9];
    holder_id(id_holder, id);
    CH_TRACE(DS, TRACE, "ds \"%s\" failure, stage %u, %s", id, stage, error != nullptr ? error : "");
    // An empty id names no signature; it is reported as success, so callers cannot tell it from a
    // recorded failure.
    if (id[0] == '\0') return 0;
    struct timespec now {};
    qel_time_get_timespec_realtime(&now);
    ds_failure_t *entry = entry_of(id);
    if (entry == nullptr) {
        entry = static_cast<ds_failure_t *>(wob::ds::alloc_zeroed(sizeof(ds_failure_t)));
        if (entry == nullptr) {
            CH_TRACE(DS, ERROR, "malloc error for ds failure entry");
            return 2;
        }
        // The id must be in place before the insert, because the list orders and finds entries by
        // it.
        safe_strncpy(entry->id, id, sizeof entry->id - 1);
        if (!history().insert(entry)) {
            CH_TRACE(DS, ERROR, "fail to insert ds failure info");
            // A refused entry never became the list's, so it is freed here.
            std::free(entry);
            return 1;
        }
    }
    // New and known entries meet here: a repeated failure overwrites stage, error, name and time,
    // so only the last one is kept. The id stays as first stored.
    entry->stage = stage;
    safe_strncpy(entry->error, error, sizeof entry->error - 1);
    safe_strncpy(entry->name, name, sizeof entry->name - 1);
    entry->time = now;
    // Looked up again so that what is sent is the entry the list really holds under this id.
    entry = entry_of(id);
    if (entry == nullptr) {
        CH_TRACE(DS, ERROR, "DS failure for %s not found", id);
        return 1;
    }
    sync(*entry, false);
    return 0;
}

void call_home_ds_failure_del(const void *id_holder) {
    char id[9];
    holder_id(id_holder, id);
    ds_failure_t *entry = id[0] != '\0' ? entry_of(id) : nullptr;
    if (entry == nullptr) return;
    CH_TRACE(DS, TRACE, "fail history del, ds \"%s\"", id);
    // The zero fill leaves stage at 0, DS_FAIL_UNKNOWN, which the standby takes as a deletion. The
    // id is copied from the entry before the entry is freed.
    ds_failure_record_t record{};
    safe_strncpy(record.id, entry->id, sizeof record.id - 1);
    history().remove(entry);
    std::free(entry);
    ch_ha_sync_ds_failure(&record, false);
}

void call_home_ds_failure_del_apply(const char *id) {
    ds_failure_t *entry = id != nullptr && id[0] != '\0' ? entry_of(id) : nullptr;
    if (entry == nullptr) return;
    history().remove(entry);
    std::free(entry);
}

// Finds or creates the entry as add does, but takes the time from the record instead of the local
// clock and reports a failure only by trace.
void call_home_ds_failure_entry_apply(const ds_failure_t *record) {
    if (record == nullptr) return;
    char id[9];
    holder_id(record->id, id);
    ds_failure_t *entry = entry_of(id);
    if (entry == nullptr) {
        entry = static_cast<ds_failure_t *>(wob::ds::alloc_zeroed(sizeof(ds_failure_t)));
        if (entry != nullptr) {
            safe_strncpy(entry->id, id, sizeof entry->id - 1);
            if (!history().insert(entry)) {
                std::free(entry);
                entry = nullptr;
            }
        }
    }
    if (entry == nullptr) {
        CH_TRACE(DS, ERROR, "Fail to get failure entry");
        return;
    }
    // Needed for an entry that already existed: it was matched by value, and its text is brought
    // in line with the record's.
    safe_strncpy(entry->id, id, sizeof entry->id - 1);
    safe_strncpy(entry->name, record->name, sizeof entry->name - 1);
    entry->stage = record->stage;
    safe_strncpy(entry->error, record->error, sizeof entry->error - 1);
    entry->time = record->time;
}

void call_home_ds_failure_clear(void) {
    CH_TRACE(DS, TRACE, "Clear ds failure");
    history().release_all([](void *e) { std::free(e); });
}

void call_home_ds_failure_gsync(void) {
    CH_TRACE(DS, TRACE, "Do gsync on ds failure");
    history().each([](void *e) { sync(*static_cast<const ds_failure_t *>(e), true); });
}

int call_home_ds_failure_copy(ds_failure_t **array, uint32_t *count) {
    if (array == nullptr || count == nullptr) return 2;
    *array = nullptr;
    *count = 0;
    // The array is sized from this count and filled by the walk below, so the list must not change
    // in between; the mutex ensures that.
    const size_t n = history().size();
    if (n == 0) {
        CH_TRACE(DS, TRACE, "NO ds failure in database");
        return 0;
    }
    auto *out = static_cast<ds_failure_t *>(wob::ds::alloc_zeroed(n * sizeof(ds_failure_t)));
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "calloc error for ds failure buf");
        return 2;
    }
    size_t i = 0;
    // A plain struct copy is enough because an entry holds no pointers; the array stays usable
    // after the list changes.
    history().each([&](void *e) { out[i++] = *static_cast<const ds_failure_t *>(e); });
    *array = out;
    *count = static_cast<uint32_t>(n);
    return 0;
}
