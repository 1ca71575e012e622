// The ch_ds_ names of wob/ch_ds.h that the engine does not build yet,
// answering as an engine with nothing installed. The engine's tests, fuzz
// targets and benchmarks link this in place of any other area's double;
// each name leaves as the engine comes to define it.
#include <wob/ch_ds.h>

namespace {

template <class T>
int empty_array(T **array, uint32_t *count) {
    if (array != nullptr) *array = nullptr;
    if (count != nullptr) *count = 0;
    return 0;
}

}  // namespace

extern "C" {

void ch_ds_start_periodic_update(void) {}

void ch_ds_apply_run_stats(const ds_run_stats_record_t *) {}
void ch_ds_apply_prompt_var(const char *, const ds_prompt_value_t *) {}
int ch_ds_download(const char *) { return 0; }
int ch_ds_get_all_prompt_var(const char *, ds_prompt_value_t **array, uint32_t *count) {
    return empty_array(array, count);
}
int ch_ds_set_prompt_var(const char *, const ds_prompt_value_t *, int32_t) { return 0; }
int ch_ds_install_immediate(const char *) { return 0; }
void ch_ds_clear_run_stats(void) {}

}  // extern "C"
