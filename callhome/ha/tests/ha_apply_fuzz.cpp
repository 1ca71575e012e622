// Records from a peer: any type, size and bytes reach the apply table. The
// stand-ins read every text they are given, so a text not ended within its
// field shows as an overread.
#include <wob/ch_ha.h>
#include <wob/ch_stats.h>
#include <wob/ch_trace.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

volatile size_t g_sink;

void touch(const char *text) { g_sink = g_sink + std::strlen(text); }

// What reaches a statistics table: a key with a type, zero after each NUL.
void check_key(const ch_stats_key &k) {
    if (k.event_type[0] == '\0') std::abort();
    for (const char *text : {k.event_type, k.event_subtype}) {
        const size_t n = strnlen(text, sizeof k.event_type);
        if (n == sizeof k.event_type) std::abort();
        for (size_t i = n; i < sizeof k.event_type; ++i)
            if (text[i] != '\0') std::abort();
    }
}

}  // namespace

extern "C" {

void ch_mgr_apply_global_stats_entry(const ch_stats_entry *e) {
    check_key(e->key);
    touch(e->key.event_type);
}
void ch_mgr_apply_profile_stats_entry(const char *profile, const ch_stats_entry *e) {
    check_key(e->key);
    touch(profile);
    touch(e->key.event_subtype);
}
void ch_mgr_gsync_global_stats(void) {}
void ch_mgr_gsync_all_profile_stats(void) {}
void ch_ds_apply_ds_file(const char *id, const char *text) {
    touch(id);
    touch(text);
}
void ch_ds_apply_run_stats(const ds_run_stats_record_t *r) {
    touch(r->id);
    touch(r->name);
}
void ch_ds_apply_dnld_stats(const ds_dnld_stats_record_t *r) { touch(r->kind_text); }
void ch_ds_apply_ds_failure(const ds_failure_record_t *r) {
    touch(r->id);
    touch(r->name);
    touch(r->stage_text);
    touch(r->error);
}
void ch_ds_apply_prompt_var(const char *id, const ds_prompt_value_t *r) {
    touch(id);
    touch(r->name);
    touch(r->value);
    touch(r->prompt);
    touch(r->message);
}
void ch_ds_gsync_all_ds_info(void) {}
void ch_ds_gsync_dnld_stats(void) {}
void ch_ds_gsync_ds_failure(void) {}

int LLVMFuzzerInitialize(int *, char ***) {
    ch_set_debug_flag(0);  // the error lines are expected: keep them quiet
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // First byte: the type (1000-1009); second: the size told, as an offset
    // from the real one (mostly the truth).
    const int32_t type = 1000 + data[0] % 10;
    const int32_t skew = static_cast<int8_t>(data[1]) / 32;
    const size_t len = size - 2;
    // An exact-size copy: any read past it is caught.
    void *bytes = len > 0 ? std::malloc(len) : nullptr;
    if (len > 0) std::memcpy(bytes, data + 2, len);
    const int32_t told = static_cast<int32_t>(len) - (skew > 0 ? skew : 0);
    const ch_ha_sync_record r{type, told, bytes};
    ch_ha_apply_sync_data(&r);
    std::free(bytes);
    return 0;
}

}  // extern "C"
