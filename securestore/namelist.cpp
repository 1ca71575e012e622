// The name list of an application: one 32-byte slot per object name, no header.
#include "internal.h"

#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t slot_size = DOV_OBJECT_NAME_MAX;

uint32_t namelist_path(const dov_session *s, char (&path)[dov::path_size]) {
    return dov::name_path(s, dov::bounded(s->app_name, sizeof s->app_name), dov::namelist_suffix, path);
}

// The name in its slot form: zero-padded to 32 bytes, cut at 32 characters.
void to_slot(std::string_view name, char (&slot)[slot_size]) {
    std::memset(slot, 0, sizeof slot);
    std::memcpy(slot, name.data(), name.size() < sizeof slot ? name.size() : sizeof slot);
}

}  // namespace

namespace dov {

void free_names(dov_name_node *head) {
    while (head) {
        dov_name_node *next = head->next;
        std::free(head);
        head = next;
    }
}

uint32_t namelist_remove(dov_session *s, std::string_view name) {
    dov_name_node *head = nullptr;
    uint32_t rc = dovpi_load_namelist(s, &head);
    if (rc == KRO_ERROR_NOT_FOUND) return KRO_SUCCESS;  // nothing listed, nothing to drop
    if (rc != KRO_SUCCESS) return rc;
    char slot[slot_size];
    to_slot(name, slot);
    for (dov_name_node **link = &head; *link;) {
        if (std::memcmp((*link)->name, slot, slot_size) == 0) {
            dov_name_node *gone = *link;
            *link = gone->next;
            std::free(gone);
        } else {
            link = &(*link)->next;
        }
    }
    if (head) {
        rc = dovpi_save_namelist(s, head);
        free_names(head);
        return rc;
    }
    char path[path_size];
    if ((rc = namelist_path(s, path)) != KRO_SUCCESS) return rc;
    if (unlink(path) != 0 && errno != ENOENT) {
        DOV_ERR("couldn't delete name list file\n");
        return KRO_ERROR_FAILURE;
    }
    return KRO_SUCCESS;
}

}  // namespace dov

extern "C" uint32_t dovpi_load_namelist(dov_session *session, dov_name_node **names) {
    if (names) *names = nullptr;
    if (!session || !names) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    char path[dov::path_size];
    if (uint32_t rc = namelist_path(session, path); rc != KRO_SUCCESS) return rc;
    if (!dov::path_exists(path)) return KRO_ERROR_NOT_FOUND;
    unsigned char *raw = nullptr;
    uint32_t raw_len = 0;
    uint32_t rc = dovpi_read_enc_file(path, &raw, &raw_len);
    dov::SecretBuf record(raw, raw ? raw_len : 0);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("HJW %d error loading name list file %s\n", __LINE__, path);
        return rc;
    }
    uint32_t n = 0;
    rc = dov::open_record(session, record, n);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("HJW %d error decrypting name list file %s\n", __LINE__, path);
        return rc;
    }
    if (n == 0) {
        DOV_ERR("HJW %d error decrypting name list %s...zero length file\n", __LINE__, path);
        return KRO_ERROR_FAILURE;
    }
    // Each slot goes in front: the list comes out in reverse slot order.
    dov_name_node *head = nullptr;
    for (size_t at = 0; at + slot_size <= n; at += slot_size) {
        auto *node = static_cast<dov_name_node *>(std::calloc(1, sizeof(dov_name_node)));
        if (!node) {
            dov::free_names(head);
            return KRO_ERROR_RESOURCE;
        }
        std::memcpy(node->name, record.get() + at, slot_size);
        node->next = head;
        head = node;
    }
    *names = head;
    return KRO_SUCCESS;
}

extern "C" uint32_t dovpi_save_namelist(dov_session *session, const dov_name_node *names) {
    if (!session) return DOV_BAD_PARM();
    if (uint32_t rc = dov::check_session(session); rc != KRO_SUCCESS) return rc;
    char path[dov::path_size];
    if (uint32_t rc = namelist_path(session, path); rc != KRO_SUCCESS) return rc;
    size_t k = 0;
    for (const dov_name_node *n = names; n; n = n->next) ++k;
    if (k > UINT32_MAX / slot_size) return DOV_BAD_PARM();
    dov::SecretBuf slots(k * slot_size);
    if (!slots) return KRO_ERROR_RESOURCE;
    unsigned char *w = slots.get();
    for (const dov_name_node *n = names; n; n = n->next, w += slot_size) std::memcpy(w, n->name, slot_size);

    dov::CPtr<unsigned char> record;
    uint32_t record_len = 0;
    uint32_t rc = dov::seal(session, slots.get(), static_cast<uint32_t>(k * slot_size), record, record_len);
    if (rc != KRO_SUCCESS) {
        DOV_ERR("error encrypting name list file %s\n", path);
        return rc;
    }
    if (record_len == 0) {
        DOV_ERR("HJW error encrypting name list file %s... zero length file\n", path);
        return KRO_ERROR_FAILURE;
    }
    rc = dovpi_write_enc_file(path, record.get(), record_len);
    if (rc != KRO_SUCCESS) DOV_ERR("HJW error storing name list file %s\n", path);
    return rc;
}

extern "C" uint32_t dovpi_namelist_add(dov_session *session, const char *name) {
    if (!session || !name) return DOV_BAD_PARM();
    dov_name_node *head = nullptr;
    uint32_t rc = dovpi_load_namelist(session, &head);
    if (rc != KRO_SUCCESS && rc != KRO_ERROR_NOT_FOUND) return rc;
    auto *node = static_cast<dov_name_node *>(std::calloc(1, sizeof(dov_name_node)));
    if (!node) {
        dov::free_names(head);
        return KRO_ERROR_RESOURCE;
    }
    to_slot(dov::bounded(name, slot_size), node->name);
    node->next = head;
    rc = dovpi_save_namelist(session, node);
    dov::free_names(node);
    return rc;
}
