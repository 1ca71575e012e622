/*
 * The call-home client API: what the host process calls to read and change
 * call-home's settings, profiles, statistics and signatures, to publish
 * events and to start the service.
 *
 * Every function returns an unsigned 32-bit call-home result code
 * (ch_get_error_string gives its text): 0 success, 1 when no reply came back
 * (no handler for the code, no memory for the reply, or call-home not
 * started). 1 is also a real result of some operations (a signature content
 * of an unknown kind, some engine codes), so 1 alone does not tell which.
 * Output arguments are written only when the result is 0, unless a comment
 * says otherwise. Arrays and texts handed out are calloc'ed and freed by
 * the caller with free. Lists are read with a cursor the caller passes back
 * in: an empty cursor gives the first element, 6 ends the walk, 5 means the
 * cursor's element is gone.
 *
 * Any thread may call, also at the same time; each request runs on the
 * calling thread. ch_lib_start must have succeeded first: until then every
 * request answers 1 and reaches nothing.
 */
#ifndef WOB_CH_LIB_H
#define WOB_CH_LIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <qel/qel_common.h>
#include <wob/ch_api.h>
#include <wob/ch_backend.h>
#include <wob/ch_db.h>
#include <wob/ch_ds.h>
#include <wob/ch_event.h>
#include <wob/ch_stats.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The request and reply object. A request is built zero-filled by its
 * sender and points to the sender's texts and buffers, which stay the
 * sender's. */
#define CH_IPC_OBJ_SLOTS 4

typedef struct ch_ipc_blob_ {
    int32_t len;
    uint32_t reserved;
    const void *data; /* null: no blob */
} ch_ipc_blob;

typedef struct ch_ipc_obj_ {
    int32_t req_code;
    int32_t result_code; /* in a reply: the call-home result code; 0 in a request */
    int64_t ints[CH_IPC_OBJ_SLOTS];
    const char *strs[CH_IPC_OBJ_SLOTS]; /* null: no string */
    ch_ipc_blob blobs[CH_IPC_OBJ_SLOTS];
} ch_ipc_obj;

/* A reply: one block of sizeof(ch_ipc_data_pak) + data_len bytes. Once
 * ch_lib_cli_request has handed it out, its slots point into the block, so
 * one free releases it with every string and blob it carries. */
typedef struct ch_ipc_data_pak_ {
    ch_ipc_obj obj;
    uint8_t reserved[8];
    uint32_t data_len;
    /* __extension__: C++ has no flexible array members; GCC and Clang take it. */
    __extension__ uint8_t data[]; /* strings (each with its NUL), then blobs; 4 zero bytes follow */
} ch_ipc_data_pak;

QEL_STATIC_ASSERT(sizeof(ch_ipc_blob) == 16, "blob slot is 16 bytes");
QEL_STATIC_ASSERT(offsetof(ch_ipc_blob, data) == 8, "blob data at 8");
QEL_STATIC_ASSERT(sizeof(ch_ipc_obj) == 136, "ch_ipc_obj is 136 bytes");
QEL_STATIC_ASSERT(offsetof(ch_ipc_obj, result_code) == 4, "result code at 4");
QEL_STATIC_ASSERT(offsetof(ch_ipc_obj, ints) == 8, "integers at 8");
QEL_STATIC_ASSERT(offsetof(ch_ipc_obj, strs) == 40, "strings at 40");
QEL_STATIC_ASSERT(offsetof(ch_ipc_obj, blobs) == 72, "blobs at 72");
QEL_STATIC_ASSERT(offsetof(ch_ipc_data_pak, reserved) == 136, "reserved at 136");
QEL_STATIC_ASSERT(offsetof(ch_ipc_data_pak, data_len) == 144, "data length at 144");
QEL_STATIC_ASSERT(offsetof(ch_ipc_data_pak, data) == 148, "data at 148");
QEL_STATIC_ASSERT(sizeof(ch_ipc_data_pak) == 152, "data pak head is 152 bytes");

/* The registration-info request and the device's registration status as the
 * backend reports it (<wob/ch_backend.h>): the request is changed in place, an
 * empty profile name becoming the built-in profile's and a password its
 * scrambled form. */

/* One signature-engine environment variable. */
typedef struct ch_lib_ds_env_var_ {
    char name[16];
    char value[128];
} ch_lib_ds_env_var;
QEL_STATIC_ASSERT(sizeof(ch_lib_ds_env_var) == 144, "environment variable is 144 bytes");
QEL_STATIC_ASSERT(offsetof(ch_lib_ds_env_var, value) == 16, "value at 16");

/* The records the requests carry, byte for byte. */
QEL_STATIC_ASSERT(sizeof(ch_event) == 672, "an event is 672 bytes");
QEL_STATIC_ASSERT(sizeof(ch_event_spec) == 456, "a subscription is 456 bytes");
QEL_STATIC_ASSERT(sizeof(ch_mail_server) == 72, "a mail server is 72 bytes");
QEL_STATIC_ASSERT(sizeof(ch_stats_entry) == 112, "a statistics entry is 112 bytes");
QEL_STATIC_ASSERT(sizeof(ds_base_info_t) == 88, "base information is 88 bytes");
QEL_STATIC_ASSERT(sizeof(ds_failure_record_t) == 144, "a failure is 144 bytes");
QEL_STATIC_ASSERT(sizeof(ds_run_stats_record_t) == 60, "run statistics are 60 bytes");
QEL_STATIC_ASSERT(sizeof(ds_dnld_stats_record_t) == 48, "download statistics are 48 bytes");
QEL_STATIC_ASSERT(sizeof(ds_prompt_value_t) == 400, "a prompt variable is 400 bytes");
QEL_STATIC_ASSERT(offsetof(ds_prompt_value_t, message) == 272, "check message at 272");

/* Senders and the shared frame. ch_lib_cli_request hands out the decoded
 * reply (the caller frees it) and returns 0, or returns 1 with *reply null. */
WOB_API uint32_t ch_lib_cli_request(ch_ipc_obj *request, ch_ipc_data_pak **reply);
WOB_API uint32_t ch_lib_event_request(ch_ipc_obj *request, ch_ipc_data_pak **reply);
/* buffer holds length + 1 bytes. */
WOB_API uint32_t ch_lib_get_str_by_code(int32_t code, char *buffer, uint32_t length);
WOB_API uint32_t ch_lib_set_str_by_code(int32_t code, const char *text);
WOB_API uint32_t ch_lib_send_code(int32_t code);
/* 0 when queued, 60 when its dispatcher slot is full, 2 without memory. */
WOB_API uint32_t ch_lib_event_publish(const ch_event *event);
/* Starts call-home once; a later call returns the first call's result. */
WOB_API uint32_t ch_lib_start(void);

/* Global settings. Text buffers hold the width given plus a NUL. */
WOB_API uint32_t ch_lib_get_service_status(bool *enabled);
WOB_API uint32_t ch_lib_get_http_proxy(char *addr /* 65 */, uint16_t *port);
WOB_API uint32_t ch_lib_get_contact_email(char *out /* 201 */);
WOB_API uint32_t ch_lib_get_from_addr(char *out /* 201 */);
WOB_API uint32_t ch_lib_get_reply_to_addr(char *out /* 201 */);
WOB_API uint32_t ch_lib_get_phone_number(char *out /* 18 */);
WOB_API uint32_t ch_lib_get_street_addr(char *out /* 201 */);
WOB_API uint32_t ch_lib_get_customer_id(char *out /* 65 */);
WOB_API uint32_t ch_lib_get_contract_id(char *out /* 65 */);
WOB_API uint32_t ch_lib_get_site_id(char *out /* 201 */);
WOB_API uint32_t ch_lib_get_rate_limit(int32_t *limit);
/* Zero-filled entry: the first server; else the one after it (6 after the
 * last, 5 when no server has that name and priority). */
WOB_API uint32_t ch_lib_get_mail_server(ch_mail_server *entry);
WOB_API uint32_t ch_lib_get_data_privacy_level(uint16_t *level);
WOB_API uint32_t ch_lib_get_event_throttle_status(bool *enabled);

/* Setters give 4 when nothing changed. Flags count by their low 8 bits. */
WOB_API uint32_t ch_lib_set_service_status(int32_t status);
WOB_API uint32_t ch_lib_set_http_proxy(const char *addr, int32_t port);
WOB_API uint32_t ch_lib_set_contact_email(const char *text);
WOB_API uint32_t ch_lib_set_from_addr(const char *text);
WOB_API uint32_t ch_lib_set_reply_to_addr(const char *text);
WOB_API uint32_t ch_lib_set_phone_number(const char *text);
WOB_API uint32_t ch_lib_set_street_addr(const char *text);
WOB_API uint32_t ch_lib_set_customer_id(const char *text);
WOB_API uint32_t ch_lib_set_contract_id(const char *text);
WOB_API uint32_t ch_lib_set_site_id(const char *text);
/* 28 outside 1-60. */
WOB_API uint32_t ch_lib_set_rate_limit(int32_t limit);
/* add: add or change the priority; else remove. 29 priority outside 1-100,
 * 30 no such server, 31 all five slots taken. */
WOB_API uint32_t ch_lib_set_mail_server(const ch_mail_server *entry, int32_t add);
WOB_API uint32_t ch_lib_set_data_privacy_level(int32_t level);
WOB_API uint32_t ch_lib_set_event_throttle_status(int32_t status);

WOB_API uint32_t ch_lib_set_default_all_config(void);
WOB_API uint32_t ch_lib_set_default_service_status(void);
WOB_API uint32_t ch_lib_set_default_http_proxy(void);
WOB_API uint32_t ch_lib_set_default_contact_email(void);
WOB_API uint32_t ch_lib_set_default_from_addr(void);
WOB_API uint32_t ch_lib_set_default_reply_to_addr(void);
WOB_API uint32_t ch_lib_set_default_phone_number(void);
WOB_API uint32_t ch_lib_set_default_street_addr(void);
WOB_API uint32_t ch_lib_set_default_customer_id(void);
WOB_API uint32_t ch_lib_set_default_contract_id(void);
WOB_API uint32_t ch_lib_set_default_site_id(void);
WOB_API uint32_t ch_lib_set_default_rate_limit(void);
WOB_API uint32_t ch_lib_set_default_all_mail_server(void);
WOB_API uint32_t ch_lib_set_default_data_privacy_level(void);
WOB_API uint32_t ch_lib_set_default_event_throttle_status(void);

/* Statistics (the record is the cursor: zero-filled for the first entry)
 * and the debug flag. An empty profile name reads the global table. */
WOB_API uint32_t ch_lib_get_global_stats_entry(ch_stats_entry *entry);
WOB_API uint32_t ch_lib_get_profile_stats_entry(const char *name, ch_stats_entry *entry);
WOB_API uint32_t ch_lib_clear_wob_stats(void);
WOB_API uint32_t ch_lib_get_debug_flag(int32_t *flag);
WOB_API uint32_t ch_lib_set_debug_flag(int32_t flag);

/* Profiles. A name buffer holds 32 bytes, an address buffer 201; 18 for an
 * unknown profile. Methods: 1 e-mail, 2 HTTP (23 for another). */
WOB_API uint32_t ch_lib_get_profile_name(char *cursor);
WOB_API uint32_t ch_lib_get_profile_status(const char *name, bool *enabled);
WOB_API uint32_t ch_lib_is_profile_duv(const char *name, bool *duv);
WOB_API uint32_t ch_lib_get_profile_anonymous(const char *name, bool *anonymous);
WOB_API uint32_t ch_lib_get_profile_report_data(const char *name, uint16_t *bits);
WOB_API uint32_t ch_lib_get_profile_msg_format(const char *name, int32_t *format);
WOB_API uint32_t ch_lib_get_profile_msg_size_limit(const char *name, int32_t *limit);
WOB_API uint32_t ch_lib_get_profile_transport_method(const char *name, uint16_t *method);
WOB_API uint32_t ch_lib_get_profile_addr(const char *name, uint16_t method, char *cursor);
/* A spec whose event type is empty asks for the first subscription. */
WOB_API uint32_t ch_lib_get_profile_subscribe_event(const char *name, ch_event_spec *spec);

WOB_API uint32_t ch_lib_add_profile(const char *name);
/* "all" removes every user profile. */
WOB_API uint32_t ch_lib_rm_profile(const char *name);
WOB_API uint32_t ch_lib_rename_profile(const char *name, const char *new_name);
WOB_API uint32_t ch_lib_copy_profile(const char *name, const char *copy_name);
WOB_API uint32_t ch_lib_set_profile_status(const char *name, bool enabled);
WOB_API uint32_t ch_lib_set_profile_anonymous(const char *name, bool anonymous);
WOB_API uint32_t ch_lib_set_profile_report_data(const char *name, uint16_t bits);
WOB_API uint32_t ch_lib_set_profile_msg_format(const char *name, int32_t format);
WOB_API uint32_t ch_lib_set_profile_msg_size_limit(const char *name, int32_t limit);
WOB_API uint32_t ch_lib_set_profile_transport_method(const char *name, uint16_t method);
/* set false with the address "all" removes every address of the method. */
WOB_API uint32_t ch_lib_set_profile_addr(const char *name, bool set, uint16_t method,
                                         const char *addr);
WOB_API uint32_t ch_lib_set_profile_subscribe_event(const char *name, bool set,
                                                    const ch_event_spec *spec);

/* "all" resets every profile. */
WOB_API uint32_t ch_lib_set_default_profile(const char *name);
WOB_API uint32_t ch_lib_set_default_profile_status(const char *name);
WOB_API uint32_t ch_lib_set_default_profile_anonymous(const char *name);
WOB_API uint32_t ch_lib_set_default_profile_report_data(const char *name);
WOB_API uint32_t ch_lib_set_default_profile_msg_format(const char *name);
WOB_API uint32_t ch_lib_set_default_profile_msg_size_limit(const char *name);
WOB_API uint32_t ch_lib_set_default_profile_transport_method(const char *name);
WOB_API uint32_t ch_lib_set_default_profile_addr(const char *name, uint16_t method);
WOB_API uint32_t ch_lib_set_default_profile_subscribe_event(const char *name);

/* Actions. ch_lib_save_nvconfig: 0 when the configuration was stored.
 * ch_lib_ondemand_test_profile writes the reasons whatever the result (44
 * when any is set). ch_lib_request_backend_status blocks for the whole
 * exchange with the backend. Trust pool: 0, or 61. */
WOB_API uint32_t ch_lib_save_nvconfig(void);
WOB_API uint32_t ch_lib_ondemand_test_profile(const char *message, const char *profile,
                                              uint16_t *reasons);
WOB_API uint32_t ch_lib_ondemand_send_event_msg(const char *type, const char *subtype,
                                                const char *location, const char *profile);
WOB_API uint32_t ch_lib_request_backend_status(ch_backend_request *request,
                                               ch_backend_status *status);
WOB_API uint32_t ch_lib_tp_import_private_bundle(const char *name);
WOB_API uint32_t ch_lib_tp_remove_private_bundle(const char *name);

/* Signatures. The list getters set *array null and *count 0 first; they
 * hand out count records, or null and 0 when there are none. */
WOB_API uint32_t ch_lib_get_array_by_code(int32_t code, uint32_t record_size, void **array,
                                          uint32_t *count);
WOB_API uint32_t ch_lib_ds_get_global_status(bool *enabled);
WOB_API uint32_t ch_lib_ds_get_profile(char *name /* 32 */);
WOB_API uint32_t ch_lib_ds_get_all_env_var(ch_lib_ds_env_var **array, uint32_t *count);
WOB_API uint32_t ch_lib_ds_get_all_ds_base_info(ds_base_info_t **array, uint32_t *count);
/* kind 0 content, 1 actions, 2 events, 3 post-requisite, 4 pre-requisite,
 * 5 prompt variables, 6 variables; another kind gives 1. */
WOB_API uint32_t ch_lib_ds_get_one_ds_content(char **text, const char *id, int32_t kind);
WOB_API uint32_t ch_lib_ds_get_failure(ds_failure_record_t **array, uint32_t *count);
WOB_API uint32_t ch_lib_ds_get_run_stats(ds_run_stats_record_t **array, uint32_t *count);
WOB_API uint32_t ch_lib_ds_get_dnld_stats(ds_dnld_stats_record_t **array, uint32_t *count);
WOB_API uint32_t ch_lib_ds_get_prompt_var(const char *id, ds_prompt_value_t **array,
                                          uint32_t *count);
WOB_API uint32_t ch_lib_ds_set_global_status(bool enabled);
WOB_API uint32_t ch_lib_ds_set_profile(const char *name);
WOB_API uint32_t ch_lib_ds_set_env_var(const ch_lib_ds_env_var *var, bool set);
WOB_API uint32_t ch_lib_ds_set_prompt_var(const char *id, const ds_prompt_value_t *array,
                                          int32_t count);
/* 1030 with the record's message (from offset 272) saying what is wrong. */
WOB_API uint32_t ch_lib_ds_verify_prompt_var(const char *id, ds_prompt_value_t *record);
WOB_API uint32_t ch_lib_ds_set_default_global_status(void);
WOB_API uint32_t ch_lib_ds_set_default_profile(void);
/* A null name gives 1 and sends nothing. */
WOB_API uint32_t ch_lib_ds_set_default_env_var(const char *name);
WOB_API uint32_t ch_lib_ds_set_default_all_config(void);
WOB_API uint32_t ch_lib_ds_install_immediate(const char *id);
WOB_API uint32_t ch_lib_ds_deinstall(const char *id);
/* id null: every signature. */
WOB_API uint32_t ch_lib_ds_download(const char *id);
WOB_API uint32_t ch_lib_ds_clear_failure(void);
WOB_API uint32_t ch_lib_ds_clear_run_stats(void);
WOB_API uint32_t ch_lib_ds_clear_dnld_stats(void);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_LIB_H */
