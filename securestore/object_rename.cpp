// Renaming an object: its files move to the hashes of the new name.
#include "internal.h"

namespace {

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
    // Only the name changes: the record and the data move as they are.
    return dov::rename_object(session, lists, list, old_name, new_name);
}
