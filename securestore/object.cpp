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

    char path[dov::path_size];
    if (uint32_t rc = dov::name_path(session, attr->name, dov::attr_suffix, path); rc != KRO_SUCCESS) return rc;
    if (dov::path_exists(path)) {
        DOV_ERR("Attempting to create object that exists\n");
        return KRO_ERROR_OBJECT_EXISTS;
    }
    uint32_t rc = dovpi_save_attr(session, attr->name, attr);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("HJW3error 0x%x storing attribute file for object %s\n", rc, attr->name);
        return rc;
    }
    rc = dovpi_namelist_add(session, attr->name);
    if (rc != KRO_SUCCESS) DOV_ERR("error adding object to list\n");
    return rc;
}

extern "C" uint32_t dovpi_so_get_attr(dov_session *session, void *, const char *name, dov_object_attr **attr) {
    if (!attr) return DOV_BAD_PARM();
    *attr = nullptr;
    if (!session || !name) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    uint32_t rc = dovpi_load_attr(session, name, attr);
    if (rc != KRO_SUCCESS) DOV_ERR("error loading attribute file for %s\n", name);
    return rc;
}

extern "C" uint32_t dovpi_so_read(dov_session *session, void *, const char *name, unsigned char **data,
                                  uint32_t *length) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    if (!session || !name || !data) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    dov::SecretPtr<dov_object_attr> attr;
    uint32_t rc = dov::load_attr_for(session, name, attr);
    if (rc != KRO_SUCCESS) return rc;
    char path[dov::path_size];
    if ((rc = dov::name_path(session, dov::object_name(name), "", path)) != KRO_SUCCESS) return rc;
    if (!dov::path_exists(path)) return KRO_SUCCESS;  // never written: empty

    unsigned char *raw = nullptr;
    uint32_t raw_len = 0;
    rc = dovpi_read_enc_file(path, &raw, &raw_len);
    dov::SecretBuf record(raw, raw ? raw_len : 0);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("error loading secure object file\n");
        return rc;
    }
    uint32_t n = 0;
    if ((rc = dov::open_record(session, record, n)) != KRO_SUCCESS) {
        DOV_ERR("error decrypting secure object file\n");
        return rc;
    }
    if (n == 0) {
        DOV_ERR("error decrypting secure object file...zero length file\n");
        return KRO_ERROR_FAILURE;
    }
    if (n != attr->data_len) {
        DOV_ERR("decrypted object length mismatch, %d != %d\n", static_cast<int>(n),
                static_cast<int>(attr->data_len));
        return KRO_ERROR_FAILURE;
    }
    *data = record.release();
    if (length) *length = n;
    return KRO_SUCCESS;
}

extern "C" uint32_t dovpi_so_write(dov_session *session, void *, const char *name, const unsigned char *data,
                                   uint32_t length) {
    if (!session || !name || !data || length == 0) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    dov::SecretPtr<dov_object_attr> attr;
    uint32_t rc = dov::load_attr_for(session, name, attr);
    if (rc != KRO_SUCCESS) return rc;
    if (length > attr->max_size) return KRO_ERROR_SIZE;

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
    // The data file is named by the object the caller names, as for read and delete.
    char path[dov::path_size];
    if ((rc = dov::name_path(session, dov::object_name(name), "", path)) != KRO_SUCCESS) return rc;
    if ((rc = dovpi_write_enc_file(path, record.get(), record_len)) != KRO_SUCCESS) {
        DOV_ERR("HJW1error 0x%x storing attribute file\n", rc);
        return rc;
    }
    attr->data_len = length;
    if ((rc = dovpi_save_attr(session, name, attr.get())) != KRO_SUCCESS)
        DOV_ERR("HJW error 0x%x from dovpi_save_attr\n", rc);
    return rc;
}
