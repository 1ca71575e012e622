// Deleting an object: its attribute file, its data file and its list entry.
#include "internal.h"

#include <unistd.h>

extern "C" uint32_t dovpi_so_delete(dov_session *session, void *, const char *name) {
    if (!session || !name) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    // Only the load's result matters.
    bool foreign = false;
    dov::SecretPtr<dov_object_attr> dropped;
    const uint32_t loaded = dov::load_attr(session, name, dropped, &foreign);
    // A damaged object, or one whose record is another's copy, is deleted
    // all the same, and reported.
    if (loaded != KRO_SUCCESS && loaded != KRO_ERROR_INTEGRITY && !foreign) {
        DOV_ERR("error loading attribute file for %s during delete\n", name);
        return loaded;
    }
    std::string_view object = dov::object_name(name);
    char attr_path[dov::path_size], data_path[dov::path_size];
    uint32_t rc;
    if ((rc = dov::name_path(session, object, dov::attr_suffix, attr_path)) != KRO_SUCCESS ||
        (rc = dov::name_path(session, object, "", data_path)) != KRO_SUCCESS)
        return rc;
    if (unlink(attr_path) != 0) {
        DOV_ERR("couldn't delete attribute file\n");
        return KRO_ERROR_FAILURE;
    }
    if (dov::path_exists(data_path) && unlink(data_path) != 0) {
        DOV_ERR("couldn't delete so file %s\n", data_path);
        return KRO_ERROR_FAILURE;
    }
    if ((rc = dov::namelist_remove(session, object)) != KRO_SUCCESS) {
        DOV_ERR("error removing object %s from list\n", name);
        return rc;
    }
    return loaded;
}
