// Deleting an object: its attribute file, its data file and its list entry.
#include "internal.h"

extern "C" uint32_t dovpi_so_delete(dov_session *session, void *, const char *name) {
    if (!session || !name) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    if (uint32_t rc = dov::settle_rename(session); rc != KRO_SUCCESS) return rc;
    const std::string_view object = dov::object_name(name);
    // The data path of such a name is another file of the store: never touched.
    const bool own_data = !dov::name_collides(session, object);
    dov::ObjectFiles f;
    uint32_t rc = dov::object_files(session, object, f);
    if (rc != KRO_SUCCESS) return rc;
    // Only the load's result matters.
    bool foreign = false;
    dov::SecretPtr<dov_object_attr> dropped;
    const uint32_t loaded = dov::load_attr(session, name, dropped, &foreign);
    if (loaded == KRO_ERROR_NOT_FOUND) {
        // A delete that died after removing the attribute file leaves the
        // entry and the data: this one ends it.
        bool listed = false;
        if ((own_data && (rc = dov::discard_leftovers(f)) != KRO_SUCCESS) ||
            (rc = dov::namelist_remove(session, object, &listed)) != KRO_SUCCESS) {
            DOV_ERR("error removing object %s from list\n", name);
            return rc;
        }
        if (listed) return KRO_SUCCESS;
    }
    // A damaged object, or one whose record is another's copy, is deleted
    // all the same, and reported.
    if (loaded != KRO_SUCCESS && loaded != KRO_ERROR_INTEGRITY && !foreign) {
        DOV_ERR("error loading attribute file for %s during delete\n", name);
        return loaded;
    }
    // The attribute file goes first: from then on the object is gone, and
    // what is left of it is cleared by the next delete or create of the name.
    if (!dov::remove_file(f.attr)) {
        DOV_ERR("couldn't delete attribute file\n");
        return KRO_ERROR_FAILURE;
    }
    if (own_data) {
        for (const char *path : {f.data, f.data_pending}) {
            if (!dov::remove_file(path)) {
                DOV_ERR("couldn't delete so file %s\n", path);
                return KRO_ERROR_FAILURE;
            }
        }
    }
    if ((rc = dov::namelist_remove(session, object)) != KRO_SUCCESS) {
        DOV_ERR("error removing object %s from list\n", name);
        return rc;
    }
    return loaded;
}
