// The engine's configuration values (global status, download URL, signature
// profile, periodic-update flag), the feature-ready test, the engine's
// start-up and the base information copied out to clients.
//
// REQUIRES: the signature mutex; where a call reads the call-home
// configuration or profiles too, the all-lock (it says so).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_ds.h>

extern "C" {

#define DS_URL_MAX 199
#define DS_PROFILE_NAME_MAX 31

uint8_t call_home_ds_global_status_get(void);
// Stores the low 8 bits; 1 is enabled, anything else disabled.
void call_home_ds_global_status_set(uint32_t value);
uint8_t call_home_ds_status_dflt_get(void);
void call_home_ds_url_set(const char *url);
// A new text (free it): the signature profile's HTTP addresses, else the
// configured URL; null when neither. REQUIRES: the all-lock.
char *call_home_ds_dnld_url_get(void);
// The built-in profile's name into out (32 bytes), untouched when there is
// none. REQUIRES: the all-lock.
void call_home_ds_default_profile_name_get(char *out);
void call_home_ds_profile_set(const char *name);
// The signature profile's name; an empty one becomes the default name
// first. REQUIRES: the all-lock.
const char *call_home_ds_profile_get(void);
// The signature profile's enabled flag; 0 without one. REQUIRES: the all-lock.
uint8_t call_home_ds_profile_active_chk(void);
// The stored name is the default one (any case). REQUIRES: the all-lock.
bool call_home_ds_profile_dflt_chk(void);
void call_home_ds_periodic_update_flag_set(uint8_t flag);
uint8_t call_home_ds_periodic_update_has_started(void);
// Signatures may be registered and run: the call-home mandatory settings,
// the global status and an active signature profile. REQUIRES: the all-lock.
bool call_home_is_ds_feature_ready(void);
// The configuration is the default one. REQUIRES: the all-lock.
bool call_home_ds_dflt_cfg_chk(void);
// Start-up: the lists and queues of the engine, zero counts and statistics.
void call_home_ds_db_init(void);
// A new array (free it) of every installed signature's base information in
// id order: 0, or 2 (array null, count 0); none installed: null, 0, 0.
int call_home_ds_all_base_info_get(ds_base_info_t **array, uint32_t *count);

// Version-1 message suppression is not kept: these do nothing, or find
// nothing (0).
void call_home_suppress_v1_db_clear(void);
void call_home_suppress_v1_db_show(void);
void suppress_v1_entry_free(void *entry);
void call_home_suppress_v1_entry_del(void *entry);
int suppress_v1_entry_add(void *entry);
int call_home_suppress_v1_entry_get(void *entry);
int call_home_suppress_v1_entry_lkup(const void *key);
int call_home_ds_active_interest_check(const void *event);

}  // extern "C"
