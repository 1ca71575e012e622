// Building and handing over the records of the active unit.
#include "ha_sync.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ha_layout.h"

namespace {

// The record lives on this stack frame, and some callers' data goes right after the call, so
// ch_shim_ha_sync must be done with both when it returns.
void send(int32_t type, int32_t size, const void *data, bool bulk) {
    ch_ha_sync_record record{type, size, const_cast<void *>(data)};
    ch_shim_ha_sync(&record, bulk ? 1 : 0);
}

}  // namespace

void ch_ha_sync_global_stats_entry(const ch_stats_entry *entry, bool bulk) {
    CH_TRACE(API, TRACE, "HA sync global stats.");
    // A null entry still goes out with the full size but null data; the standby's handler checks
    // the pointer first and drops it.
    send(CH_HA_SYNC_GLOBAL_STATS, CH_HA_SYNC_GLOBAL_STATS_SIZE, entry, bulk);
}

void ch_ha_sync_profile_stats_entry(const char *profile, const ch_stats_entry *entry, bool bulk) {
    CH_TRACE(API, TRACE, "HA sync profile \"%s\" stats.", profile != nullptr ? profile : "");
    // Zeroed first, so no stray stack bytes travel behind the name, and a null entry becomes an
    // empty event type, which the standby refuses as a key.
    wob::ha::ProfileStats rec{};
    safe_strncpy(rec.name, profile, sizeof rec.name - 1);
    if (entry != nullptr) std::memcpy(&rec.entry, entry, sizeof rec.entry);
    send(CH_HA_SYNC_PROFILE_STATS, CH_HA_SYNC_PROFILE_STATS_SIZE, &rec, bulk);
}

void ch_ha_sync_ds_file(const char *id, const char *content, bool bulk) {
    CH_TRACE(API, TRACE, "HA sync DS \"%s\"", id != nullptr ? id : "");
    const size_t len = content != nullptr ? std::strlen(content) : 0;
    // The content travels with its NUL: "abc" gives len 3, a size of header + 4 and a stored
    // length of 4, which the standby checks against the room after the header. Null or empty
    // content stores length 1, a lone NUL.
    const size_t size = len + CH_HA_SYNC_DS_FILE_HEADER + 1;
    // The record's size field is an int32_t, so a larger size would not survive the cast at the
    // send.
    if (size > INT32_MAX) {
        CH_TRACE(API, ERROR, "Fail to calloc for ds sync file.");
        return;
    }
    // The zero fill supplies the NUL after the content, since only len bytes are copied in below.
    auto *data = static_cast<unsigned char *>(std::calloc(size, 1));
    if (data == nullptr) {
        CH_TRACE(API, ERROR, "Fail to calloc for ds sync file.");
        return;
    }
    safe_strncpy(reinterpret_cast<char *>(data), id, wob::ha::kIdChars);
    const uint32_t stored = static_cast<uint32_t>(len + 1);
    std::memcpy(data + wob::ha::kDsFileLengthOffset, &stored, sizeof stored);
    if (len > 0) std::memcpy(data + CH_HA_SYNC_DS_FILE_HEADER, content, len);
    send(CH_HA_SYNC_DS_FILE, static_cast<int32_t>(size), data, bulk);
    std::free(data);
}

void ch_ha_sync_run_stats(const ds_run_stats_record_t *record, bool bulk) {
    // The precision stops the read after 8 characters, even if the id has no NUL.
    CH_TRACE(API, TRACE, "HA sync DS \"%.*s\" run stats", wob::ha::kIdChars,
             record != nullptr ? record->id : "");
    send(CH_HA_SYNC_DS_RUN_STATS, CH_HA_SYNC_DS_RUN_STATS_SIZE, record, bulk);
}

void ch_ha_sync_dnld_stats(const ds_dnld_stats_record_t *record, bool bulk) {
    CH_TRACE(API, TRACE, "HA sync DS download stats");
    send(CH_HA_SYNC_DS_DNLD_STATS, CH_HA_SYNC_DS_DNLD_STATS_SIZE, record, bulk);
}

void ch_ha_sync_ds_failure(const ds_failure_record_t *record, bool bulk) {
    CH_TRACE(API, TRACE, "HA sync DS \"%.*s\" failure", wob::ha::kIdChars,
             record != nullptr ? record->id : "");
    send(CH_HA_SYNC_DS_FAILURE, CH_HA_SYNC_DS_FAILURE_SIZE, record, bulk);
}

void ch_ha_sync_ds_prompt_var(const char *id, const ds_prompt_value_t *record, bool bulk) {
    unsigned char data[CH_HA_SYNC_DS_PROMPT_VAR_SIZE] = {};
    safe_strncpy(reinterpret_cast<char *>(data), id, wob::ha::kIdChars);
    // The record starts at byte 9, right after the id's 8 characters and NUL, so it may be
    // unaligned and is copied bytewise.
    if (record != nullptr) std::memcpy(data + wob::ha::kPromptVarOffset, record, sizeof *record);
    // Traces the id from the buffer, already cut and ended there; sizeof does not evaluate record,
    // so a null one is fine here.
    CH_TRACE(API, TRACE, "HA sync DS \"%s\" prompt var \"%.*s\"", reinterpret_cast<char *>(data),
             static_cast<int>(sizeof record->name), record != nullptr ? record->name : "");
    send(CH_HA_SYNC_DS_PROMPT_VAR, CH_HA_SYNC_DS_PROMPT_VAR_SIZE, data, bulk);
}
