// Renaming an object: its files move to the hashes of the new name.
#include "internal.h"

#include <unistd.h>

#include <cstdio>

extern "C" uint32_t dovpi_so_set_attr(dov_session *session, const char *name, const dov_object_attr *attr) {
    if (!session || !name || !attr) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    dov::SecretPtr<dov_object_attr> stored;
    uint32_t rc = dov::load_attr_for(session, name, stored);
    if (rc != KRO_SUCCESS) return rc;
    size_t new_len = strnlen(attr->name, sizeof attr->name);
    if (new_len > DOV_OBJECT_NAME_MAX) return DOV_BAD_PARM();
    std::string_view new_name(attr->name, new_len);
    if (new_name == dov::bounded(stored->name, DOV_OBJECT_NAME_MAX)) return KRO_SUCCESS;

    char old_data[dov::path_size], new_data[dov::path_size], new_attr[dov::path_size];
    std::string_view old_name = dov::object_name(name);
    if ((rc = dov::name_path(session, old_name, "", old_data)) != KRO_SUCCESS ||
        (rc = dov::name_path(session, new_name, "", new_data)) != KRO_SUCCESS ||
        (rc = dov::name_path(session, new_name, dov::attr_suffix, new_attr)) != KRO_SUCCESS)
        return rc;
    // Renaming onto an existing object would destroy it and list the name twice.
    if (dov::path_exists(new_attr)) {
        DOV_ERR("Attempting to rename object to one that exists\n");
        return KRO_ERROR_OBJECT_EXISTS;
    }
    std::memset(stored->name, 0, sizeof stored->name);
    std::memcpy(stored->name, new_name.data(), new_name.size());
    const bool moved = dov::path_exists(old_data);
    if (moved && std::rename(old_data, new_data) != 0) {
        DOV_ERR("couldn't rename so file %s\n", old_data);
        return KRO_ERROR_FAILURE;
    }
    // Until the new name is listed, a failure puts the data back: the object
    // stays whole under its old name. Nothing stood at the new name before.
    auto undo = [&] {
        if (dov::path_exists(new_attr) && unlink(new_attr) != 0) DOV_ERR("couldn't delete attribute file\n");
        if (moved && std::rename(new_data, old_data) != 0) DOV_ERR("couldn't rename so file %s\n", new_data);
    };
    if ((rc = dovpi_save_attr(session, stored->name, stored.get())) != KRO_SUCCESS) {
        undo();
        return rc;
    }
    if ((rc = dovpi_namelist_add(session, stored->name)) != KRO_SUCCESS) {
        DOV_ERR("error adding object from list\n");
        undo();
        return rc;
    }
    // From here the object is whole under its new name.
    return dovpi_so_delete(session, nullptr, name);
}
