// The attribute file of an object: version, reserved bytes and the caller's record.
#include "internal.h"

#include <bit>

namespace {

constexpr uint32_t attr_file_version = 1;

// The plaintext that gets sealed, byte for byte: 4 + 256 + 12428 = 12688. Any change of layout
// changes the stored format, and load_attr refuses content of another size or version.
struct AttrFile {
    uint32_t version;  // little-endian
    unsigned char reserved[256];
    dov_object_attr attr;
};
static_assert(std::endian::native == std::endian::little, "the stored version word is little-endian");
static_assert(sizeof(AttrFile) == 12688, "attribute file content: 12688 bytes");
static_assert(offsetof(AttrFile, attr) == 260, "attribute record at 260");

}  // namespace

// The path comes from name, not from attr->name. The two must agree, because load_attr compares
// the name inside the record with the one asked for and refuses a mismatch.
extern "C" uint32_t dovpi_save_attr(dov_session *session, const char *name, const dov_object_attr *attr) {
    if (!session || !name || !attr) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    char path[dov::path_size];
    if (uint32_t rc = dov::name_path(session, dov::object_name(name), dov::attr_suffix, path); rc != KRO_SUCCESS)
        return rc;
    return dov::save_attr_at(session, path, attr);
}

namespace dov {

uint32_t save_attr_at(dov_session *session, const char *path, const dov_object_attr *attr) {
    // calloc matters here: the reserved bytes are never assigned, so they are sealed as zeros
    // instead of leftover heap content.
    SecretPtr<AttrFile> content(static_cast<AttrFile *>(std::calloc(1, sizeof(AttrFile))));
    if (!content) {
        DOV_ERR("Failed to allocate buffer\n");
        return KRO_ERROR_RESOURCE;
    }
    content->version = attr_file_version;
    content->attr = *attr;
    CPtr<unsigned char> record;
    uint32_t record_len = 0;
    uint32_t rc = seal(session, reinterpret_cast<const unsigned char *>(content.get()), sizeof(AttrFile), record,
                       record_len);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("error encrypting attribute file\n");
        return rc;
    }
    if (record_len == 0) {
        DOV_ERR("error encrypting attribute file...zero length file\n");
        return KRO_ERROR_FAILURE;
    }
    // The write goes through the installed write_file hook, and its result code is passed on
    // unchanged.
    rc = dovpi_write_enc_file(path, record.get(), record_len);
    if (rc != KRO_SUCCESS) DOV_ERR("HJW4error 0x%x storing attribute file %s\n", rc, path);
    return rc;
}

uint32_t load_attr(dov_session *session, const char *name, SecretPtr<dov_object_attr> &attr, bool *foreign) {
    // Both outputs are cleared before any check, so a failed load leaves attr empty and not
    // holding an earlier record.
    attr.reset();
    if (foreign) *foreign = false;
    if (!session || !name) return DOV_BAD_PARM();
    if (uint32_t rc = check_session(session); rc != KRO_SUCCESS) return rc;
    char path[path_size];
    if (uint32_t rc = name_path(session, object_name(name), attr_suffix, path); rc != KRO_SUCCESS) return rc;
    SecretBuf record;
    uint32_t rc = read_record(path, record);
    // Absence keeps its own code, so callers can tell a missing file from a damaged one.
    if (rc == KRO_ERROR_NOT_FOUND) {
        DOV_ERR("Object attribute file not found\n");
        return rc;
    }
    if (rc != KRO_SUCCESS) {
        DOV_ERR("error loading attribute file\n");
        return rc;
    }
    uint32_t n = 0;
    // On success the plaintext is in record itself and n is its length.
    rc = open_record(session, record, n);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("error decrypting attribute file\n");
        return rc;
    }
    if (n == 0) {
        DOV_ERR("error decrypting attribute file...zero length file\n");
        return KRO_ERROR_FAILURE;
    }
    // The exact length is checked before the cast, so every field read through content lies within
    // the decrypted bytes.
    if (n != sizeof(AttrFile)) {
        DOV_ERR("invalid decrypted attribute file file length\n");
        return KRO_ERROR_FAILURE;
    }
    const auto *content = reinterpret_cast<const AttrFile *>(record.get());
    if (content->version != attr_file_version) {
        DOV_ERR("invalid attribute file version\n");
        return KRO_ERROR_FAILURE;
    }
    // Every record is sealed alike: only the name inside tells whose file this is.
    if (bounded(content->attr.name, DOV_OBJECT_NAME_MAX) != object_name(name)) {
        DOV_ERR("attribute file of %s belongs to another object\n", name);
        // Set only on this path: the return code is the same as for a wrong length or version, so
        // the flag is what tells a misplaced file apart.
        if (foreign) *foreign = true;
        return KRO_ERROR_FAILURE;
    }
    attr.reset(static_cast<dov_object_attr *>(std::malloc(sizeof(dov_object_attr))));
    if (!attr) return KRO_ERROR_RESOURCE;
    // The record is copied out because content points into the local buffer, which goes away on
    // return.
    std::memcpy(attr.get(), &content->attr, sizeof(dov_object_attr));
    return KRO_SUCCESS;
}

}  // namespace dov

extern "C" uint32_t dovpi_load_attr(dov_session *session, const char *name, dov_object_attr **attr) {
    if (attr) *attr = nullptr;
    if (!attr) return DOV_BAD_PARM();
    dov::SecretPtr<dov_object_attr> loaded;
    uint32_t rc = dov::load_attr(session, name, loaded, nullptr);
    // release hands the allocation to the caller, who must free it; on failure *attr stays null.
    if (rc == KRO_SUCCESS) *attr = loaded.release();
    return rc;
}

namespace dov {

// Adds a line naming the object to whatever load_attr logged. It passes no foreign flag, so a file
// of another object looks like any other failure here.
uint32_t load_attr_for(dov_session *s, const char *name, SecretPtr<dov_object_attr> &attr) {
    uint32_t rc = load_attr(s, name, attr, nullptr);
    if (rc != KRO_SUCCESS) DOV_ERR("error loading attribute file for %s\n", name);
    return rc;
}

}  // namespace dov
