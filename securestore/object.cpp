// Creating, reading and writing objects.
#include "internal.h"

namespace {

// The name field of a record: at most 32 characters and a terminator.
bool attr_name_fits(const dov_object_attr *attr) { return strnlen(attr->name, sizeof attr->name) <= DOV_OBJECT_NAME_MAX; }

}  // namespace

extern "C" uint32_t dovpi_validate_object_type(uint32_t type) {
    switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9:
        return KRO_SUCCESS;
    default:
        return DOV_BAD_PARM();
    }
}

extern "C" uint32_t dovpi_so_create(dov_session *session, const dov_object_attr *attr) {
    if (!attr) return DOV_BAD_PARM();
    if (attr->max_size > DOV_OBJECT_MAX_SIZE) return KRO_ERROR_SIZE;
    if (!session || !attr_name_fits(attr)) return DOV_BAD_PARM();
    if (uint32_t rc = dovpi_validate_object_type(attr->type); rc != KRO_SUCCESS) return rc;
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    const std::string_view name = dov::bounded(attr->name, sizeof attr->name);
    uint32_t rc;
    if ((rc = dov::refuse_colliding(session, name)) != KRO_SUCCESS || (rc = dov::settle_rename(session)) != KRO_SUCCESS)
        return rc;
    dov::ObjectFiles f;
    if ((rc = dov::object_files(session, name, f)) != KRO_SUCCESS) return rc;
    if (dov::path_exists(f.attr)) {
        DOV_ERR("Attempting to create object that exists\n");
        return KRO_ERROR_OBJECT_EXISTS;
    }
    if ((rc = dov::discard_leftovers(f)) != KRO_SUCCESS) return rc;
    // Listed first: an entry without its attribute file is skipped by a
    // listing and replaced by the next create of the name.
    if ((rc = dov::namelist_add(session, name, true)) != KRO_SUCCESS) {
        DOV_ERR("error adding object to list\n");
        return rc;
    }
    if ((rc = dovpi_save_attr(session, attr->name, attr)) != KRO_SUCCESS) {
        DOV_ERR("HJW3error 0x%x storing attribute file for object %s\n", rc, attr->name);
        // Nothing of a failed create stays, so that it can be retried.
        if (!dov::remove_file(f.attr) || dov::namelist_remove(session, name) != KRO_SUCCESS)
            DOV_ERR("error removing object %s from list\n", attr->name);
    }
    return rc;
}

extern "C" uint32_t dovpi_so_get_attr(dov_session *session, void *, const char *name, dov_object_attr **attr) {
    if (!attr) return DOV_BAD_PARM();
    *attr = nullptr;
    if (!session || !name) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    dov::PendingRename renamed;
    dov::SecretPtr<dov_object_attr> loaded;
    uint32_t rc = dov::find_pending_rename(session, renamed);
    if (rc == KRO_SUCCESS) rc = dov::load_seen_attr(session, name, renamed, loaded);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("error loading attribute file for %s\n", name);
        return rc;
    }
    *attr = loaded.release();
    return KRO_SUCCESS;
}

namespace {

// The object's recorded data: a pending data file that holds it (a write
// saved its record and has not moved the file in yet), else the data file.
uint32_t read_data(dov_session *session, const dov::ObjectFiles &f, uint32_t data_len, dov::SecretBuf &data,
                   uint32_t &n) {
    uint32_t rc = KRO_SUCCESS;
    // A reader changes nothing: a writer may be running beside it.
    switch (dov::check_pending_data(session, f.data_pending, data_len, data, n, rc)) {
    case dov::PendingData::matches:
        return KRO_SUCCESS;
    case dov::PendingData::unreadable:
        DOV_ERR("error loading secure object file\n");
        return rc;
    case dov::PendingData::absent:
    case dov::PendingData::stale:
    case dov::PendingData::unsure:
        break;
    }
    n = 0;
    data.reset();
    if ((rc = dov::read_record(f.data, data)) == KRO_ERROR_NOT_FOUND) {
        if (data_len == 0) return KRO_SUCCESS;  // never written: empty
        DOV_ERR("secure object file missing, %u bytes recorded\n", data_len);
        return KRO_ERROR_FAILURE;
    }
    if (rc != KRO_SUCCESS) {
        DOV_ERR("error loading secure object file\n");
        return rc;
    }
    if ((rc = dov::open_record(session, data, n)) != KRO_SUCCESS) {
        DOV_ERR("error decrypting secure object file\n");
        return rc;
    }
    if (n == 0) {
        DOV_ERR("error decrypting secure object file...zero length file\n");
        return KRO_ERROR_FAILURE;
    }
    if (n != data_len) {
        DOV_ERR("decrypted object length mismatch, %d != %d\n", static_cast<int>(n), static_cast<int>(data_len));
        return KRO_ERROR_FAILURE;
    }
    return KRO_SUCCESS;
}

}  // namespace

extern "C" uint32_t dovpi_so_read(dov_session *session, void *, const char *name, unsigned char **data,
                                  uint32_t *length) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    if (!session || !name || !data) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    uint32_t rc;
    dov::PendingRename renamed;
    if ((rc = dov::refuse_colliding(session, dov::object_name(name))) != KRO_SUCCESS ||
        (rc = dov::find_pending_rename(session, renamed)) != KRO_SUCCESS)
        return rc;
    dov::SecretPtr<dov_object_attr> attr;
    dov::ObjectFiles f;
    if ((rc = dov::load_seen_attr(session, name, renamed, attr, &f)) != KRO_SUCCESS) {
        DOV_ERR("error loading attribute file for %s\n", name);
        return rc;
    }
    dov::SecretBuf record;
    uint32_t n = 0;
    if ((rc = read_data(session, f, attr->data_len, record, n)) != KRO_SUCCESS) return rc;
    if (n == 0) return KRO_SUCCESS;
    *data = record.release();
    if (length) *length = n;
    return KRO_SUCCESS;
}

extern "C" uint32_t dovpi_so_write(dov_session *session, void *, const char *name, const unsigned char *data,
                                   uint32_t length) {
    if (!session || !name || !data || length == 0) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    const std::string_view object = dov::object_name(name);
    uint32_t rc;
    if ((rc = dov::refuse_colliding(session, object)) != KRO_SUCCESS ||
        (rc = dov::settle_rename(session)) != KRO_SUCCESS)
        return rc;
    dov::SecretPtr<dov_object_attr> attr;
    if ((rc = dov::load_attr_for(session, name, attr)) != KRO_SUCCESS) return rc;
    if (length > attr->max_size) return KRO_ERROR_SIZE;
    // The data file is named by the object the caller names, as for read and delete.
    dov::ObjectFiles f;
    if ((rc = dov::object_files(session, object, f)) != KRO_SUCCESS) return rc;
    // A write that died after saving its record ends first: its pending file is replaced next.
    if ((rc = dov::settle_data(session, f, attr->data_len)) != KRO_SUCCESS) return rc;

    dov::CPtr<unsigned char> record;
    uint32_t record_len = 0;
    if ((rc = dov::seal(session, data, length, record, record_len)) != KRO_SUCCESS) {
        DOV_ERR("HJW2error encrypting attribute file\n");
        return rc;
    }
    if (record_len == 0) {
        DOV_ERR("error encrypting attribute file...zero length file\n");
        return KRO_ERROR_FAILURE;
    }
    // The new data lies beside the old until the record names its length:
    // a death at any point leaves one of the two contents readable.
    if ((rc = dovpi_write_enc_file(f.data_pending, record.get(), record_len)) != KRO_SUCCESS) {
        DOV_ERR("HJW1error 0x%x storing attribute file\n", rc);
        dov::remove_file(f.data_pending);
        return rc;
    }
    attr->data_len = length;
    if ((rc = dovpi_save_attr(session, name, attr.get())) != KRO_SUCCESS) {
        DOV_ERR("HJW error 0x%x from dovpi_save_attr\n", rc);
        dov::remove_file(f.data_pending);
        return rc;
    }
    if (!dov::move_file(f.data_pending, f.data)) {
        DOV_ERR("couldn't rename so file %s\n", f.data_pending);
        return KRO_ERROR_FAILURE;
    }
    return KRO_SUCCESS;
}
