// The unlocked operations of variables that the manager runs under its
// locks.
#pragma once

#include <stdint.h>

#include "ds/model/info.h"
#include "ds/vars/vars.h"

extern "C" {

uint32_t call_home_ds_content_reparse(ds_info_t *info);
ds_var_t *call_home_ds_env_var_add(const char *name, const char *value);
uint32_t call_home_ds_env_var_update(ds_var_t *var, const char *value);
void call_home_ds_env_var_del(ds_var_t *var);
ds_var_t *call_home_ds_env_var_lkup(const char *name);
uint32_t call_home_ds_env_var_cnt_get(void);
int call_home_ds_env_all_get(char **names, char **values, uint32_t *count);
uint32_t call_home_ds_env_all_unset(void);
void call_home_ds_prompt_var_queue_ha_sync(const ds_info_t *info, bool bulk);

}  // extern "C"
