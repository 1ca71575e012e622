// What the request handlers share: the table's row, the reply builder and
// the checks of the caller's slots. Each family file defines its handlers
// and hands its rows to the command table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "ipc_obj.h"

extern "C" {

typedef ch_ipc_data_pak *(*ch_ipc_cli_handler)(const ch_ipc_obj *request);

typedef struct ch_ipc_cli_handler_row_ {
    int32_t req_code;
    ch_ipc_cli_handler handler;
} ch_ipc_cli_handler_row;

ch_ipc_data_pak *ch_ipc_cli_server_handler(const ch_ipc_obj *request);
ch_ipc_data_pak *ch_ipc_event_server_handler(const ch_ipc_obj *request);

typedef ch_ipc_data_pak *(*ch_ipc_server_handler)(const ch_ipc_obj *request);
int ch_ipc_init(void);
int ch_init_ipc_server(void *server, const char *name, ch_ipc_server_handler handler);
int ch_ipc_init_cli_server(void);
int ch_ipc_init_event_server(void);

}  // extern "C"

// The command table, sorted by code; the codes are unique.
std::span<const ch_ipc_cli_handler_row> ch_ipc_cli_handler_table();

namespace wob::ipc {

inline constexpr int kInvalidParam = 26;  // a missing or short blob

// The rows of each family.
std::span<const ch_ipc_cli_handler_row> settings_rows();
std::span<const ch_ipc_cli_handler_row> profile_rows();
std::span<const ch_ipc_cli_handler_row> stats_rows();
std::span<const ch_ipc_cli_handler_row> action_rows();
std::span<const ch_ipc_cli_handler_row> signature_rows();

// A zero-filled reply object; its slots may point at the handler's locals,
// which the data pak copies.
class Reply {
public:
    explicit Reply(int result) { obj_.result_code = result; }
    Reply &integer(int64_t v, int i = 0) {
        ch_set_ipc_obj_int(&obj_, v, i);
        return *this;
    }
    Reply &text(const char *s, int i = 0) {
        ch_set_ipc_obj_str(&obj_, s, i);
        return *this;
    }
    Reply &blob(const void *p, size_t len, int i = 0) {
        ch_set_ipc_obj_struct(&obj_, p, static_cast<int32_t>(len), i);
        return *this;
    }
    ch_ipc_data_pak *pak() const { return ch_create_ipc_data_pak(&obj_); }

private:
    ch_ipc_obj obj_{};
};

inline ch_ipc_data_pak *reply(int result) { return Reply(result).pak(); }

inline const char *text_arg(const ch_ipc_obj *r, int i = 0) { return ch_get_ipc_obj_str(r, i); }
inline int64_t int_arg(const ch_ipc_obj *r, int i = 0) { return ch_get_ipc_obj_int(r, i); }
inline bool flag_arg(const ch_ipc_obj *r, int i = 0) { return (int_arg(r, i) & 0xff) != 0; }

// The blob's data when it is present and holds at least size bytes, else
// null (the handler then answers 26 without calling its operation).
inline const void *blob_arg(const ch_ipc_obj *r, size_t size, int i = 0) {
    const void *p = ch_get_ipc_obj_struct(r, i);
    if (p == nullptr || r->blobs[i].len < 0 || static_cast<size_t>(r->blobs[i].len) < size)
        return nullptr;
    return p;
}

// Every text field of a handler's copy ends with a NUL at its last byte.
template <size_t N>
void end_text(char (&field)[N]) {
    field[N - 1] = '\0';
}
inline void end_texts(ch_mail_server &m) { end_text(m.name); }
inline void end_texts(ch_stats_entry &e) {
    end_text(e.key.event_type);
    end_text(e.key.event_subtype);
}
inline void end_texts(ch_event_spec &s) {
    end_text(s.event_type);
    end_text(s.event_subtype);
    end_text(s.event_param);
    end_text(s.event_expand_part);
}
inline void end_texts(ch_backend_request &b) {
    end_text(b.profile_name);
    end_text(b.account_id);
    end_text(b.password);
}
inline void end_texts(ch_lib_ds_env_var &v) {
    end_text(v.name);
    end_text(v.value);
}
inline void end_texts(ds_prompt_value_t &p) {
    end_text(p.name);
    end_text(p.value);
    end_text(p.prompt);
    end_text(p.message);
}

// A private copy of a record from blob 0, so the operation never reads past
// the caller's bytes; false when the blob is missing or short.
template <class T>
bool record_arg(const ch_ipc_obj *r, T &out, int i = 0) {
    const void *p = blob_arg(r, sizeof(T), i);
    if (p == nullptr) return false;
    std::memcpy(&out, p, sizeof(T));
    end_texts(out);
    return true;
}

// Handlers of the common shapes, by operation.
template <auto Op>
ch_ipc_data_pak *op_void(const ch_ipc_obj *) {
    return reply(Op());
}
template <auto Op>
ch_ipc_data_pak *op_text(const ch_ipc_obj *r) {
    return reply(Op(text_arg(r)));
}

}  // namespace wob::ipc
