// Changes that span several files, and how they end after a process died
// in them. A write puts the new data file beside the old one, saves the
// attribute record, then moves the new file in. A rename puts the new
// attribute file and a second link to the data beside their new places, then
// writes the new name list beside the list: from that write on the rename
// has happened, and whoever comes next finishes it.
#include "internal.h"

namespace dov {

PendingData check_pending_data(dov_session *s, const char *path, uint32_t data_len, SecretBuf &plain, uint32_t &n,
                               uint32_t &rc) {
    n = 0;
    rc = KRO_SUCCESS;
    if (!path_exists(path)) return PendingData::absent;
    rc = read_record(path, plain);
    if (rc != KRO_SUCCESS) {
        // Moved in meanwhile by the writer.
        if (!path_exists(path)) return PendingData::absent;
        return PendingData::unreadable;
    }
    rc = open_record(s, plain, n);
    // GCM vouches for a whole file: a cut or damaged one is no write's result.
    if (rc == KRO_ERROR_INTEGRITY || rc == KRO_ERROR_INVALID_PARM) return PendingData::stale;
    if (rc != KRO_SUCCESS) return PendingData::unreadable;
    rc = KRO_SUCCESS;
    return n != 0 && n == data_len ? PendingData::matches : PendingData::stale;
}

uint32_t settle_data(dov_session *s, const ObjectFiles &f, uint32_t data_len) {
    SecretBuf plain;
    uint32_t n = 0, rc = KRO_SUCCESS;
    switch (check_pending_data(s, f.data_pending, data_len, plain, n, rc)) {
    case PendingData::absent:
        return KRO_SUCCESS;
    case PendingData::matches:
        // The record was saved: the write ended but for this.
        if (move_file(f.data_pending, f.data)) return KRO_SUCCESS;
        DOV_ERR("couldn't rename so file %s\n", f.data_pending);
        return KRO_ERROR_FAILURE;
    case PendingData::stale:
        // The record was not saved: the old data stands.
        if (remove_file(f.data_pending)) return KRO_SUCCESS;
        DOV_ERR("couldn't delete so file %s\n", f.data_pending);
        return KRO_ERROR_FAILURE;
    case PendingData::unreadable:
        break;
    }
    DOV_ERR("error loading secure object file\n");
    return rc;
}

namespace {

// The names of after that are not in before, each passed to fn; both sorted.
template <class Fn>
uint32_t for_each_missing(const NameList &after, const NameList &before, Fn fn) {
    size_t j = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        while (j < before.size() && before.name(j) < after.name(i)) ++j;
        if (j < before.size() && before.name(j) == after.name(i)) continue;
        if (uint32_t rc = fn(after.name(i)); rc != KRO_SUCCESS) return rc;
    }
    return KRO_SUCCESS;
}

// A name the new list adds: its attribute file and data move in.
uint32_t move_in(dov_session *s, std::string_view name) {
    ObjectFiles f;
    if (uint32_t rc = object_files(s, name, f); rc != KRO_SUCCESS) return rc;
    for (auto [from, to] : {std::pair{f.attr_pending, f.attr}, std::pair{f.data_pending, f.data}}) {
        if (path_exists(from) && !move_file(from, to) && path_exists(from)) {
            DOV_ERR("couldn't rename so file %s\n", from);
            return KRO_ERROR_FAILURE;
        }
    }
    return KRO_SUCCESS;
}

// A name the new list drops: its files go.
uint32_t remove_old(dov_session *s, std::string_view name) {
    ObjectFiles f;
    if (uint32_t rc = object_files(s, name, f); rc != KRO_SUCCESS) return rc;
    if (!remove_file(f.attr)) {
        DOV_ERR("couldn't delete attribute file\n");
        return KRO_ERROR_FAILURE;
    }
    for (const char *path : {f.data, f.data_pending}) {
        if (!remove_file(path)) {
            DOV_ERR("couldn't delete so file %s\n", path);
            return KRO_ERROR_FAILURE;
        }
    }
    return KRO_SUCCESS;
}

}  // namespace

uint32_t settle_rename(dov_session *s) {
    ListFiles f;
    if (uint32_t rc = list_files(s, f); rc != KRO_SUCCESS) return rc;
    if (!path_exists(f.pending)) return KRO_SUCCESS;
    NameList next, current;
    uint32_t rc = load_list(s, f.pending, next);
    if (rc == KRO_ERROR_NOT_FOUND) return KRO_SUCCESS;  // finished meanwhile
    if (rc == KRO_ERROR_INTEGRITY || rc == KRO_ERROR_INVALID_PARM) {
        // Not a whole list: the rename never happened.
        if (remove_file(f.pending)) return KRO_SUCCESS;
        DOV_ERR("couldn't delete name list file\n");
        return KRO_ERROR_FAILURE;
    }
    if (rc != KRO_SUCCESS) return rc;
    rc = load_list(s, f.list, current);
    if (rc != KRO_SUCCESS && rc != KRO_ERROR_NOT_FOUND) return rc;
    next.sort();
    current.sort();
    auto in = [s](std::string_view name) { return move_in(s, name); };
    auto out = [s](std::string_view name) { return remove_old(s, name); };
    if ((rc = for_each_missing(next, current, in)) != KRO_SUCCESS ||
        (rc = for_each_missing(current, next, out)) != KRO_SUCCESS)
        return rc;
    if (!move_file(f.pending, f.list) && path_exists(f.pending)) {
        DOV_ERR("HJW error storing name list file %s\n", f.list);
        return KRO_ERROR_FAILURE;
    }
    return KRO_SUCCESS;
}

}  // namespace dov
