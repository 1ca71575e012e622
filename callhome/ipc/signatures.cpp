// Signature requests: reads 3001-3009, changes 3201-3205, resets
// 3401-3404 and the signature actions 4007-4012.
#include <wob/ch_ds.h>
#include <wob/ch_lib.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <limits>

#include "handler.h"
#include "request.h"

using namespace wob::ipc;

namespace {

constexpr int kCantRun = 1003;      // the engine could not run the install now
constexpr int kInvalidPrompt = 1030;
// The engine's name and value arrays are read at these strides, one fixed-width field after
// another. The 3003 handler and its client below both use them, so the two sides agree on where
// entry i starts.
constexpr size_t kEnvNameSize = sizeof(ch_lib_ds_env_var::name);
constexpr size_t kEnvValueSize = sizeof(ch_lib_ds_env_var::value);
// Length without the terminator: get_profile gives the engine 32 bytes and keeps the last for the
// zero.
constexpr size_t kProfileWidth = 31;

// For trace lines only, since a null pointer for %s is undefined. The requests themselves still
// carry the caller's original pointer.
const char *shown(const char *s) { return s != nullptr ? s : ""; }

ch_ipc_data_pak *get_global_status(const ch_ipc_obj *) {
    return Reply(0).integer(ch_ds_get_global_status() ? 1 : 0).pak();
}

ch_ipc_data_pak *get_profile(const ch_ipc_obj *) {
    // Zeroed, so if the engine writes nothing the reply holds an empty string. The last byte is
    // set again after the call, which bounds the text whatever was written.
    char name[kProfileWidth + 1] = {};
    ch_ds_get_profile(name);
    name[kProfileWidth] = '\0';
    return Reply(0).text(name).pak();
}

// A list reply: the array goes into the pak, then back to the engine's
// allocator. A count too big for one blob is answered as no memory.
ch_ipc_data_pak *list_reply(int rc, const void *array, uint32_t count, size_t size) {
    // On an error only the code goes back and the array is not read. The callers free it either
    // way.
    if (rc != 0) return reply(rc);
    // The product is taken in 64 bits so that a large count cannot wrap and pass the limit. With
    // 1000-byte records, 5,000,000 of them make 5,000,000,000 bytes, refused here with 2; in 32
    // bits that would wrap to 705,032,704 and be let through.
    const uint64_t bytes = uint64_t{count} * size;
    if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return reply(2);
    // The count travels in the integer slot, and clone_records uses it to work out how many bytes
    // the blob must hold.
    return Reply(0).integer(count).blob(count != 0 ? array : nullptr, bytes).pak();
}

// The engine getter is a template argument, so each instance is a plain function that fits a table
// row. T fixes the record size on this side; the client function for the same code must pass the
// size of the same type.
template <class T, int (*Op)(T **, uint32_t *)>
ch_ipc_data_pak *get_list(const ch_ipc_obj *) {
    T *array = nullptr;
    uint32_t count = 0;
    const int rc = Op(&array, &count);
    ch_ipc_data_pak *pak = list_reply(rc, array, count, sizeof(T));
    // Reached on failure too: array starts as null, and free accepts null.
    std::free(array);
    return pak;
}

// The same steps as get_list, written out because this engine call also takes the id from the
// request's text.
ch_ipc_data_pak *get_prompt_var(const ch_ipc_obj *r) {
    ds_prompt_value_t *array = nullptr;
    uint32_t count = 0;
    const int rc = ch_ds_get_all_prompt_var(text_arg(r), &array, &count);
    ch_ipc_data_pak *pak = list_reply(rc, array, count, sizeof *array);
    std::free(array);
    return pak;
}

ch_ipc_data_pak *get_all_env_var(const ch_ipc_obj *) {
    char *names = nullptr;
    char *values = nullptr;
    uint32_t count = 0;
    const int rc = ch_ds_get_all_env_var(&names, &values, &count);
    ch_ipc_data_pak *pak;
    // With an error or no variables the blobs are left out. The client returns on a bad result or
    // a zero count before it looks for them.
    if (rc != 0 || count == 0) {
        pak = Reply(rc).integer(count).pak();
    } else {
        pak = Reply(0)
                  .integer(count)
                  .blob(names, size_t{count} * kEnvNameSize)
                  .blob(values, size_t{count} * kEnvValueSize, 1)
                  .pak();
    }
    std::free(names);
    std::free(values);
    return pak;
}

// The text is put in the reply only on success, and freed after the pak is built because the pak
// is made from it.
ch_ipc_data_pak *show_content(const ch_ipc_obj *r) {
    char *text = nullptr;
    const int rc = ch_ds_show_content(&text, text_arg(r), static_cast<int>(int_arg(r)));
    ch_ipc_data_pak *pak = rc == 0 ? Reply(0).text(text).pak() : reply(rc);
    std::free(text);
    return pak;
}

ch_ipc_data_pak *set_global_status(const ch_ipc_obj *r) {
    return reply(ch_ds_set_global_status(flag_arg(r)));
}

// The integer slot carries the client's set flag and the blob carries the name and value as one
// record.
ch_ipc_data_pak *set_env_var(const ch_ipc_obj *r) {
    ch_lib_ds_env_var var;
    if (!record_arg(r, var)) return reply(kInvalidParam);
    return reply(ch_ds_set_env_var(flag_arg(r), var.name, var.value));
}

ch_ipc_data_pak *set_prompt_var(const ch_ipc_obj *r) {
    const int64_t count = int_arg(r);
    // Checked before the cast below, where -1 would become a huge unsigned count. The upper bound
    // keeps the later cast to int32_t exact.
    if (count < 0 || count > std::numeric_limits<int32_t>::max()) return reply(kInvalidParam);
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(ds_prompt_value_t);
    const void *blob = blob_arg(r, bytes);
    // A zero count needs no blob: copy stays null and the engine is called with a null array and
    // 0.
    if (count != 0 && blob == nullptr) return reply(kInvalidParam);
    // A copy whose texts end inside their fields.
    ds_prompt_value_t *copy = nullptr;
    if (count != 0) {
        // The texts are ended in this private copy, so the request's own blob stays as it came. It
        // lives only until the engine call returns.
        copy = static_cast<ds_prompt_value_t *>(std::malloc(bytes));
        if (copy == nullptr) return nullptr;
        std::memcpy(copy, blob, bytes);
        for (int64_t i = 0; i < count; ++i) end_texts(copy[i]);
    }
    const int rc = ch_ds_set_prompt_var(text_arg(r), copy, static_cast<int32_t>(count));
    std::free(copy);
    return reply(rc);
}

ch_ipc_data_pak *verify_prompt_var(const ch_ipc_obj *r) {
    // The engine writes its message into the caller's record.
    auto *record = static_cast<ds_prompt_value_t *>(
        const_cast<void *>(blob_arg(r, sizeof(ds_prompt_value_t))));
    if (record == nullptr) return reply(kInvalidParam);
    // Done before the engine reads the record, so that each text stops inside its field. Here the
    // request's record is changed in place, and the same memory is then sent back.
    end_texts(*record);
    const int rc = ch_ds_verify_prompt_var(text_arg(r), record);
    // The record goes back whatever the result, because the message matters when the check fails.
    // The client looks for the record before it looks at the code.
    return Reply(rc).blob(record, sizeof *record).pak();
}

ch_ipc_data_pak *install_immediate(const ch_ipc_obj *r) {
    const int rc = ch_ds_install_immediate(text_arg(r));
    // 1003 is reported to the client as 0; any other result passes through unchanged.
    return reply(rc == kCantRun ? 0 : rc);
}

// These engine calls return nothing, so the reply is 0 once the call is done.
template <void (*Op)()>
ch_ipc_data_pak *clear(const ch_ipc_obj *) {
    Op();
    return reply(0);
}

// Each code here must match the one its client function sends, and for the list rows the record
// type must match too, since the client sizes its copy from its own type.
const ch_ipc_cli_handler_row kRows[] = {
    {3001, get_global_status},
    {3002, get_profile},
    {3003, get_all_env_var},
    {3004, get_list<ds_base_info_t, ch_ds_get_all_base_info>},
    {3005, show_content},
    {3006, get_list<ds_failure_record_t, ch_ds_get_failure>},
    {3007, get_list<ds_run_stats_record_t, ch_ds_get_run_stats>},
    {3008, get_list<ds_dnld_stats_record_t, ch_ds_get_dnld_stats>},
    {3009, get_prompt_var},
    {3201, set_global_status},
    {3202, op_text<ch_ds_set_profile>},
    {3203, set_env_var},
    {3204, set_prompt_var},
    {3205, verify_prompt_var},
    {3401, op_void<ch_ds_set_default_global_status>},
    {3402, op_void<ch_ds_set_default_profile>},
    {3403, op_text<ch_ds_set_default_env_var>},
    {3404, op_void<ch_ds_set_all_default>},
    {4007, install_immediate},
    {4008, op_text<ch_ds_deinstall>},
    {4009, op_text<ch_ds_download>},
    {4010, clear<ch_ds_clear_failure>},
    {4011, clear<ch_ds_clear_run_stats>},
    {4012, clear<ch_ds_clear_dnld_stats>},
};

// A copy of a list reply's records for the caller: 2 when the blob is
// missing, shorter than the count says, or memory runs out.
uint32_t clone_records(const Sent &r, uint32_t size, void **array, uint32_t *count) {
    const auto n = static_cast<uint32_t>(r.integer());
    // Success with nothing to copy: the caller keeps the null array and zero count set by
    // get_records.
    if (n == 0) return 0;
    const uint64_t bytes = uint64_t{n} * size;
    const void *blob = r.blob(bytes);
    if (blob == nullptr) {
        CH_TRACE(LIB, ERROR, "Input buf is NULL.");
        return 2;
    }
    // The copy belongs to the library's caller, who releases it with free. The outputs are set
    // only after the copy is filled, so a failure leaves no half-made array behind.
    void *copy = std::calloc(n, size);
    if (copy == nullptr) {
        CH_TRACE(LIB, ERROR, "Fail to calloc for clone buf.");
        return 2;
    }
    std::memcpy(copy, blob, bytes);
    *array = copy;
    *count = n;
    return 0;
}

// Clears both outputs before sending, so on any failure the caller sees a null array and a count
// of 0.
uint32_t get_records(const Request &request, uint32_t size, void **array, uint32_t *count) {
    *array = nullptr;
    *count = 0;
    Sent r(request);
    if (!r.ok()) return r.rc();
    return clone_records(r, size, array, count);
}

}  // namespace

std::span<const ch_ipc_cli_handler_row> wob::ipc::signature_rows() { return kRows; }

extern "C" {

// For lists that need no argument. record_size must be the size of the record type that the code's
// handler sends.
uint32_t ch_lib_get_array_by_code(int32_t code, uint32_t record_size, void **array,
                                  uint32_t *count) {
    return get_records(Request{code}, record_size, array, count);
}

uint32_t ch_lib_ds_get_global_status(bool *enabled) {
    CH_TRACE(LIB, TRACE, "Get DS global status");
    Sent r(Request{3001});
    // Written only on success; after a failure the caller's value is as it was.
    if (r.ok()) *enabled = r.integer() != 0;
    return r.rc();
}

uint32_t ch_lib_ds_get_profile(char *name) {
    CH_TRACE(LIB, TRACE, "Get DS profile");
    return ch_lib_get_str_by_code(3002, name, kProfileWidth);
}

// Joins the two parallel arrays of the reply into one array of records, which the caller releases
// with free. A missing blob or failed allocation gives 1 here, where the record lists give 2.
uint32_t ch_lib_ds_get_all_env_var(ch_lib_ds_env_var **array, uint32_t *count) {
    CH_TRACE(LIB, TRACE, "Get all DS env var");
    *array = nullptr;
    *count = 0;
    Sent r(Request{3003});
    if (!r.ok()) return r.rc();
    const auto n = static_cast<uint32_t>(r.integer());
    if (n == 0) return 0;
    const auto *names = static_cast<const char *>(r.blob(size_t{n} * kEnvNameSize));
    const auto *values = static_cast<const char *>(r.blob(size_t{n} * kEnvValueSize, 1));
    if (names == nullptr || values == nullptr) {
        CH_TRACE(LIB, ERROR, "var name/value buf is NULL");
        return 1;
    }
    auto *vars = static_cast<ch_lib_ds_env_var *>(std::calloc(n, sizeof(ch_lib_ds_env_var)));
    if (vars == nullptr) {
        CH_TRACE(LIB, ERROR, "Fail to calloc for ds env var buf");
        return 1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The limit is one less than the field, so the last byte keeps the zero from calloc and
        // ends the text. The offset is computed in size_t.
        copy_text(vars[i].name, names + size_t{i} * kEnvNameSize, kEnvNameSize - 1);
        copy_text(vars[i].value, values + size_t{i} * kEnvValueSize, kEnvValueSize - 1);
    }
    *array = vars;
    *count = n;
    return 0;
}

uint32_t ch_lib_ds_get_all_ds_base_info(ds_base_info_t **array, uint32_t *count) {
    CH_TRACE(LIB, TRACE, "Get all ds base info.");
    // sizeof does not evaluate its operand, so taking the size through array reads nothing from
    // it.
    return ch_lib_get_array_by_code(3004, sizeof **array, reinterpret_cast<void **>(array), count);
}

uint32_t ch_lib_ds_get_one_ds_content(char **text, const char *id, int32_t kind) {
    CH_TRACE(LIB, TRACE, "Get DS content for %s.", shown(id));
    Sent r(Request(3005).text(id).integer(kind));
    if (!r.ok()) return r.rc();
    // A reply without text counts as empty, so success always hands the caller an allocated
    // string. On failure *text is not written.
    const char *content = r.text() != nullptr ? r.text() : "";
    const size_t len = strlen(content);
    auto *copy = static_cast<char *>(std::calloc(len + 1, 1));
    if (copy == nullptr) return 2;
    // One byte more than the length brings the terminator along: "abc" copies 4 bytes.
    std::memcpy(copy, content, len + 1);
    *text = copy;
    return 0;
}

uint32_t ch_lib_ds_get_failure(ds_failure_record_t **array, uint32_t *count) {
    CH_TRACE(LIB, TRACE, "Get all ds failure.");
    return ch_lib_get_array_by_code(3006, sizeof **array, reinterpret_cast<void **>(array), count);
}

uint32_t ch_lib_ds_get_run_stats(ds_run_stats_record_t **array, uint32_t *count) {
    CH_TRACE(LIB, TRACE, "Get all ds run statistics.");
    return ch_lib_get_array_by_code(3007, sizeof **array, reinterpret_cast<void **>(array), count);
}

uint32_t ch_lib_ds_get_dnld_stats(ds_dnld_stats_record_t **array, uint32_t *count) {
    CH_TRACE(LIB, TRACE, "Get all ds download statistics.");
    return ch_lib_get_array_by_code(3008, sizeof **array, reinterpret_cast<void **>(array), count);
}

uint32_t ch_lib_ds_get_prompt_var(const char *id, ds_prompt_value_t **array, uint32_t *count) {
    CH_TRACE(LIB, TRACE, "Get prompt var for ds %s", shown(id));
    // Goes to get_records directly because the request needs the id, which
    // ch_lib_get_array_by_code has no way to pass.
    return get_records(Request(3009).text(id), sizeof **array, reinterpret_cast<void **>(array),
                       count);
}

uint32_t ch_lib_ds_set_global_status(bool enabled) {
    CH_TRACE(LIB, TRACE, "Set DS global status, %d", enabled);
    return Sent(Request(3201).integer(enabled)).rc();
}

uint32_t ch_lib_ds_set_profile(const char *name) {
    CH_TRACE(LIB, TRACE, "Set DS profile %s", shown(name));
    return ch_lib_set_str_by_code(3202, name);
}

uint32_t ch_lib_ds_set_env_var(const ch_lib_ds_env_var *var, bool set) {
    // The precision stops the trace after 16 bytes even if the name has no terminator. var must
    // point to a whole record, as all of it is sent.
    CH_TRACE(LIB, TRACE, "Set ds env var %.16s, set %d", var->name, set);
    return Sent(Request(3203).integer(set).blob(var, sizeof *var)).rc();
}

uint32_t ch_lib_ds_set_prompt_var(const char *id, const ds_prompt_value_t *array, int32_t count) {
    CH_TRACE(LIB, TRACE, "Set prompt var for ds %s", shown(id));
    // A negative count sends no bytes but still travels as it is, and the handler answers it with
    // kInvalidParam.
    const size_t bytes = count > 0 ? size_t(count) * sizeof *array : 0;
    return Sent(Request(3204).integer(count).text(id).blob(array, bytes)).rc();
}

uint32_t ch_lib_ds_verify_prompt_var(const char *id, ds_prompt_value_t *record) {
    CH_TRACE(LIB, TRACE, "Verify prompt var for ds %s", shown(id));
    Sent r(Request(3205).text(id).blob(record, sizeof *record));
    // Tests for a reply and not for success, because a rejected value comes back with a non-zero
    // code and a record to read.
    if (!r.replied()) return 1;
    const auto *checked = static_cast<const ds_prompt_value_t *>(r.blob(sizeof *record));
    if (checked == nullptr) {
        CH_TRACE(LIB, ERROR, "Return prompt var is NULL.");
        return 1;
    }
    // Only the message is taken over, and only for 1030. The caller's other fields keep their
    // values even though the service returned the whole record.
    if (r.rc() == kInvalidPrompt)
        copy_text(record->message, checked->message, sizeof record->message - 1);
    return r.rc();
}

WOB_LIB_SEND_CODE(ch_lib_ds_set_default_global_status, 3401, "Set default DS global status.")
WOB_LIB_SEND_CODE(ch_lib_ds_set_default_profile, 3402, "Set default DS profile.")
WOB_LIB_SEND_CODE(ch_lib_ds_set_default_all_config, 3404, "Set default DS all config.")
WOB_LIB_SEND_CODE(ch_lib_ds_clear_failure, 4010, "Clear DS failure.")
WOB_LIB_SEND_CODE(ch_lib_ds_clear_run_stats, 4011, "Clear DS runtime statistics.")
WOB_LIB_SEND_CODE(ch_lib_ds_clear_dnld_stats, 4012, "Clear DS download statistics.")

uint32_t ch_lib_ds_set_default_env_var(const char *name) {
    // Refused before anything is sent, so a null name never reaches the service.
    if (name == nullptr) return 1;
    CH_TRACE(LIB, TRACE, "Set ds env var %s to default", name);
    return ch_lib_set_str_by_code(3403, name);
}

// A result of 0 can also mean the engine could not run the install now, since the handler turns
// 1003 into 0.
uint32_t ch_lib_ds_install_immediate(const char *id) {
    CH_TRACE(LIB, TRACE, "Install immediate DS %s.", shown(id));
    return ch_lib_set_str_by_code(4007, id);
}

uint32_t ch_lib_ds_deinstall(const char *id) {
    CH_TRACE(LIB, TRACE, "Deinstall DS %s.", shown(id));
    return ch_lib_set_str_by_code(4008, id);
}

uint32_t ch_lib_ds_download(const char *id) {
    // A null id is accepted: the trace shows it as "all" and the null is passed on.
    CH_TRACE(LIB, TRACE, "Download DS %s.", id != nullptr ? id : "all");
    return ch_lib_set_str_by_code(4009, id);
}

}  // extern "C"
