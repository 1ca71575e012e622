// The standby's side: records from the peer, checked and then applied.
// Nothing of a record is trusted: sizes and lengths are checked before any
// byte is read, texts are read within their fields, and records are copied
// into aligned ones before their fields are used.
#include <wob/ch_ha.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "db/mgr/mgr.h"
#include "ha_engine.h"
#include "ha_layout.h"

namespace {

using wob::ha::kIdChars;

// Hands a checked record to the engine's handler of it; without an engine
// it is dropped.
template <class Member, class... Args>
void apply_to_engine(Member member, Args... args) {
    const ch_ha_engine *e = wob::ha::engine();
    if (e == nullptr || e->*member == nullptr) {
        CH_TRACE(API, ERROR, "No signature engine to apply the record.");
        return;
    }
    (e->*member)(args...);
}

// The peer's bytes as a record of ours, its texts ended within their fields.
template <typename T>
T copy_record(const void *data, size_t offset = 0) {
    T rec;
    std::memcpy(&rec, static_cast<const unsigned char *>(data) + offset, sizeof rec);
    return rec;
}

// Zero-filled after the NUL as well: statistics keys compare over all
// their bytes, and what follows a peer's NUL means nothing.
template <size_t N>
void end_text(char (&field)[N]) {
    field[N - 1] = '\0';
    const size_t length = std::strlen(field);
    std::memset(field + length, 0, N - length);
}

// Values a key of ours holds: transport 0 is the registration-info
// request's, sent without a transport method.
bool key_is_defined(const ch_stats_key &key) {
    const uint16_t kind = key.subscribed_type;
    return key.event_type[0] != '\0' && key.transport_method <= CH_TRANSPORT_HTTP &&
           (kind == 1 || kind == 2 || kind == 4 || kind == 8);
}

// The peer's entry with its key cleaned; false (traced) for a key none of
// ours can be, above all an empty event type, which the statistics walk
// reads as its start.
bool stats_entry(const void *data, size_t offset, ch_stats_entry *entry) {
    *entry = copy_record<ch_stats_entry>(data, offset);
    entry->link = nullptr;
    ch_stats_key &key = entry->key;
    end_text(key.event_type);
    end_text(key.event_subtype);
    if (key_is_defined(key)) return true;
    CH_TRACE(API, ERROR, "Stats key <%s, %s>, transport %d, subscription %d not valid, record dropped.",
             key.event_type, key.event_subtype, key.transport_method, key.subscribed_type);
    return false;
}

// The id at the start of a record, at most 8 characters.
struct Id {
    char text[kIdChars + 1];
    explicit Id(const void *data) { safe_strncpy(text, static_cast<const char *>(data), kIdChars); }
};

bool size_is(const ch_ha_sync_record *r, int32_t want, const char *what) {
    if (r->size == want) return true;
    // One format per handler keeps the printf check on each text.
    CH_TRACE(API, ERROR, "%s %d mismatch %d", what, r->size, want);
    return false;
}

void global_stats_handler(const ch_ha_sync_record *r) {
    if (r->data == nullptr) {
        CH_TRACE(API, ERROR, "Stats entry is NULL.");
        return;
    }
    if (!size_is(r, CH_HA_SYNC_GLOBAL_STATS_SIZE, "Stats entry size in sync")) return;
    ch_stats_entry entry;
    if (stats_entry(r->data, 0, &entry)) ch_mgr_apply_global_stats_entry(&entry);
}

void profile_stats_handler(const ch_ha_sync_record *r) {
    if (r->data == nullptr) {
        CH_TRACE(API, ERROR, "Sync stats is NULL.");
        return;
    }
    if (!size_is(r, CH_HA_SYNC_PROFILE_STATS_SIZE, "Sync size")) return;
    char name[32];
    safe_strncpy(name, static_cast<const char *>(r->data), sizeof name - 1);
    ch_stats_entry entry;
    if (stats_entry(r->data, offsetof(wob::ha::ProfileStats, entry), &entry))
        ch_mgr_apply_profile_stats_entry(name, &entry);
}

void ds_file_handler(const ch_ha_sync_record *r) {
    if (r->data == nullptr) {
        CH_TRACE(API, ERROR, "DS sync file is NULL.");
        return;
    }
    constexpr int32_t kHeader = CH_HA_SYNC_DS_FILE_HEADER;
    if (r->size < kHeader + 1) {
        CH_TRACE(API, ERROR, "DS sync file size %d mismatch %d", r->size, kHeader + 1);
        return;
    }
    const auto *bytes = static_cast<const unsigned char *>(r->data);
    uint32_t length;
    std::memcpy(&length, bytes + wob::ha::kDsFileLengthOffset, sizeof length);
    const uint32_t room = static_cast<uint32_t>(r->size - kHeader);
    if (length == 0 || length > room) {
        CH_TRACE(API, ERROR, "DS sync file size %d mismatch %d", static_cast<int>(length),
                 static_cast<int>(room));
        return;
    }
    if (bytes[kHeader + length - 1] != 0) {
        CH_TRACE(API, ERROR, "DS content not NULL terminated.");
        return;
    }
    const Id id(r->data);
    apply_to_engine(&ch_ha_engine::apply_ds_file, id.text, reinterpret_cast<const char *>(bytes + kHeader));
}

void ds_run_stats_handler(const ch_ha_sync_record *r) {
    if (r->data == nullptr) {
        CH_TRACE(API, ERROR, "Run stats is NULL.");
        return;
    }
    if (!size_is(r, CH_HA_SYNC_DS_RUN_STATS_SIZE, "Run stats size in sync")) return;
    auto rec = copy_record<ds_run_stats_record_t>(r->data);
    end_text(rec.id);
    end_text(rec.name);
    apply_to_engine(&ch_ha_engine::apply_run_stats, &rec);
}

void ds_dnld_stats_handler(const ch_ha_sync_record *r) {
    if (r->data == nullptr) {
        CH_TRACE(API, ERROR, "Dnld stats is NULL.");
        return;
    }
    if (!size_is(r, CH_HA_SYNC_DS_DNLD_STATS_SIZE, "Dnld stats size in sync")) return;
    auto rec = copy_record<ds_dnld_stats_record_t>(r->data);
    end_text(rec.kind_text);
    apply_to_engine(&ch_ha_engine::apply_dnld_stats, &rec);
}

void ds_failure_handler(const ch_ha_sync_record *r) {
    if (r->data == nullptr) {
        CH_TRACE(API, ERROR, "DS failure is NULL.");
        return;
    }
    if (!size_is(r, CH_HA_SYNC_DS_FAILURE_SIZE, "DS failure size in sync")) return;
    auto rec = copy_record<ds_failure_record_t>(r->data);
    end_text(rec.id);
    end_text(rec.name);
    end_text(rec.stage_text);
    end_text(rec.error);
    apply_to_engine(&ch_ha_engine::apply_ds_failure, &rec);
}

void ds_prompt_var_handler(const ch_ha_sync_record *r) {
    if (r->data == nullptr) {
        CH_TRACE(API, ERROR, "Prompt sync info is NULL.");
        return;
    }
    if (!size_is(r, CH_HA_SYNC_DS_PROMPT_VAR_SIZE, "Prompt var info in sync")) return;
    const Id id(r->data);
    auto rec = copy_record<ds_prompt_value_t>(r->data, wob::ha::kPromptVarOffset);
    end_text(rec.name);
    end_text(rec.value);
    end_text(rec.prompt);
    end_text(rec.message);
    apply_to_engine(&ch_ha_engine::apply_prompt_var, id.text, &rec);
}

struct Handler {
    int32_t type;
    void (*apply)(const ch_ha_sync_record *);
};

constexpr Handler kHandlers[] = {
    {CH_HA_SYNC_GLOBAL_STATS, global_stats_handler},   {CH_HA_SYNC_PROFILE_STATS, profile_stats_handler},
    {CH_HA_SYNC_DS_FILE, ds_file_handler},             {CH_HA_SYNC_DS_RUN_STATS, ds_run_stats_handler},
    {CH_HA_SYNC_DS_DNLD_STATS, ds_dnld_stats_handler}, {CH_HA_SYNC_DS_FAILURE, ds_failure_handler},
    {CH_HA_SYNC_DS_PROMPT_VAR, ds_prompt_var_handler},
};

}  // namespace

WOB_API void ch_ha_apply_sync_data(const ch_ha_sync_record *record) {
    if (record == nullptr) {
        CH_TRACE(API, ERROR, "Input NULL.");
        return;
    }
    for (const Handler &h : kHandlers) {
        if (h.type == record->type) {
            h.apply(record);
            return;
        }
    }
    CH_TRACE(API, ERROR, "Could not find handler type %d", record->type);
}
