// The ch_ds_ names of wob/ch_ds.h that the engine does not build yet,
// answering as an engine with nothing installed. The engine's tests, fuzz
// targets and benchmarks link this in place of any other area's double;
// each name leaves as the engine comes to define it.
#include <wob/ch_ds.h>
#include <wob/ch_em.h>

namespace {

template <class T>
int empty_array(T **array, uint32_t *count) {
    if (array != nullptr) *array = nullptr;
    if (count != nullptr) *count = 0;
    return 0;
}

}  // namespace

extern "C" {

void ch_ds_handle_event(ch_em_event_cb_info *) {}
void ch_ds_start_periodic_update(void) {}

void ch_ds_init(void) {}
bool ch_ds_is_default_config(void) { return true; }
int ch_ds_set_all_default(void) { return 0; }
uint32_t ch_ds_get_env_var_cnt(void) { return 0; }
int ch_ds_get_all_env_var(char **names, char **values, uint32_t *count) {
    if (values != nullptr) *values = nullptr;
    return empty_array(names, count);
}
int ch_ds_set_env_var(bool, const char *, const char *) { return 0; }
int ch_ds_set_default_env_var(const char *) { return 0; }
void ch_ds_get_profile(char *out) {
    if (out != nullptr) out[0] = '\0';
}
int ch_ds_set_profile(const char *) { return 0; }
int ch_ds_set_default_profile(void) { return 0; }
bool ch_ds_get_global_status(void) { return true; }
int ch_ds_set_global_status(bool) { return 0; }
int ch_ds_set_default_global_status(void) { return 0; }
void ch_ds_apply_ds_file(const char *, const char *) {}
void ch_ds_apply_run_stats(const ds_run_stats_record_t *) {}
void ch_ds_apply_dnld_stats(const ds_dnld_stats_record_t *) {}
void ch_ds_apply_ds_failure(const ds_failure_record_t *) {}
void ch_ds_apply_prompt_var(const char *, const ds_prompt_value_t *) {}
int ch_ds_load_file(const char *) { return 0; }
int ch_ds_get_all_base_info(ds_base_info_t **array, uint32_t *count) { return empty_array(array, count); }
int ch_ds_deinstall(const char *) { return 0; }
int ch_ds_download(const char *) { return 0; }
int ch_ds_get_all_prompt_var(const char *, ds_prompt_value_t **array, uint32_t *count) {
    return empty_array(array, count);
}
int ch_ds_set_prompt_var(const char *, const ds_prompt_value_t *, int32_t) { return 0; }
int ch_ds_verify_prompt_var(const char *, ds_prompt_value_t *) { return 0; }
int ch_ds_install_immediate(const char *) { return 0; }
int ch_ds_get_failure(ds_failure_record_t **array, uint32_t *count) { return empty_array(array, count); }
void ch_ds_clear_failure(void) {}
void ch_ds_gsync_ds_failure(void) {}
int ch_ds_get_run_stats(ds_run_stats_record_t **array, uint32_t *count) {
    return empty_array(array, count);
}
void ch_ds_clear_run_stats(void) {}
int ch_ds_get_dnld_stats(ds_dnld_stats_record_t **array, uint32_t *count) {
    return empty_array(array, count);
}
void ch_ds_clear_dnld_stats(void) {}
void ch_ds_gsync_dnld_stats(void) {}
void ch_ds_gsync_all_ds_info(void) {}

}  // extern "C"
