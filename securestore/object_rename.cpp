// Renaming an object: its files move to the hashes of the new name.
#include "internal.h"

namespace {

// Removes what a rename put beside the new name's files before it happened.
void undo(const dov::ObjectFiles &to, const dov::ListFiles &lists) {
    for (const char *path : {to.attr_pending, to.data_pending, lists.pending})
        if (!dov::remove_file(path)) DOV_ERR("couldn't delete so file %s\n", path);
}

// The list as the rename finds it must hold the old name and not the new
// one, for the new list to tell what the rename changes.
uint32_t prepare_list(dov_session *s, const dov::ListFiles &lists, std::string_view from, std::string_view to,
                      dov::NameList &list) {
    uint32_t rc = dov::load_list(s, lists.list, list);
    if (rc != KRO_SUCCESS && rc != KRO_ERROR_NOT_FOUND) return rc;
    const bool stale = list.contains(to), missing = !list.contains(from);
    if (!stale && !missing) return KRO_SUCCESS;
    if ((stale && (rc = dov::namelist_remove(s, to)) != KRO_SUCCESS) ||
        (missing && (rc = dov::namelist_add(s, from, false)) != KRO_SUCCESS))
        return rc;
    return dov::load_list(s, lists.list, list);
}

}  // namespace

extern "C" uint32_t dovpi_so_set_attr(dov_session *session, const char *name, const dov_object_attr *attr) {
    if (!session || !name || !attr) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    if (uint32_t rc = dov::settle_rename(session); rc != KRO_SUCCESS) return rc;
    dov::SecretPtr<dov_object_attr> stored;
    uint32_t rc = dov::load_attr_for(session, name, stored);
    if (rc != KRO_SUCCESS) return rc;
    size_t new_len = strnlen(attr->name, sizeof attr->name);
    if (new_len > DOV_OBJECT_NAME_MAX) return DOV_BAD_PARM();
    std::string_view new_name(attr->name, new_len);
    if (new_name == dov::bounded(stored->name, DOV_OBJECT_NAME_MAX)) return KRO_SUCCESS;

    const std::string_view old_name = dov::object_name(name);
    if ((rc = dov::refuse_colliding(session, new_name)) != KRO_SUCCESS ||
        (rc = dov::refuse_colliding(session, old_name)) != KRO_SUCCESS)
        return rc;
    dov::ObjectFiles from, to;
    dov::ListFiles lists;
    if ((rc = dov::object_files(session, old_name, from)) != KRO_SUCCESS ||
        (rc = dov::object_files(session, new_name, to)) != KRO_SUCCESS ||
        (rc = dov::list_files(session, lists)) != KRO_SUCCESS)
        return rc;
    // Renaming onto an existing object would destroy it and list the name twice.
    if (dov::path_exists(to.attr)) {
        DOV_ERR("Attempting to rename object to one that exists\n");
        return KRO_ERROR_OBJECT_EXISTS;
    }
    dov::NameList list;
    if ((rc = dov::settle_data(session, from, stored->data_len)) != KRO_SUCCESS ||
        (rc = dov::discard_leftovers(to)) != KRO_SUCCESS ||
        (rc = prepare_list(session, lists, old_name, new_name, list)) != KRO_SUCCESS)
        return rc;

    // Beside the new name's places: the record under the new name, and the
    // data (a second link: the old name keeps it until the rename happens).
    std::memset(stored->name, 0, sizeof stored->name);
    std::memcpy(stored->name, new_name.data(), new_name.size());
    if ((rc = dov::save_attr_at(session, to.attr_pending, stored.get())) != KRO_SUCCESS) {
        undo(to, lists);
        return rc;
    }
    if (dov::path_exists(from.data) && !dov::link_file(from.data, to.data_pending)) {
        DOV_ERR("couldn't rename so file %s\n", from.data);
        undo(to, lists);
        return KRO_ERROR_FAILURE;
    }
    // The new list (the old name's entry gone, the new name's at the end, as
    // adding and then removing leaves them) beside the list: the rename happens
    // with this write.
    list.drop(old_name);
    list.push_back(new_name);
    if ((rc = dov::save_list(session, lists.pending, list)) != KRO_SUCCESS) {
        DOV_ERR("error adding object from list\n");
        undo(to, lists);
        return rc;
    }
    return dov::settle_rename(session);
}
