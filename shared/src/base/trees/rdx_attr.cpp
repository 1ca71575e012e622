// Radix tree creation attributes and the key-record accessors.
#include <qel/qel_string.h>

#include "rdx_internal.h"

namespace {

// Zero is refused, and QEL_RDX_CHUNK_NAME_SIZE itself is still accepted.
bool valid_name_size(uint32_t size) { return size >= 1 && size <= QEL_RDX_CHUNK_NAME_SIZE; }

}  // namespace

using namespace qel::rdx;

extern "C" {

// The result points into the record's own key copy, so it is valid only as long as the record is.
QEL_API uint8_t *rdx_get_key(qel_rdx_key *key) { return key ? key->key : nullptr; }

QEL_API cerrno rdx_get_key_prefixlen(qel_rdx_key *key, uint32_t *prefixlen) {
    if (!key || !prefixlen) return kInvalid;
    *prefixlen = key->prefixlen;
    return kOk;
}

// Deleting an entry clears the record's node link, so a record that outlives its entry yields null
// here.
QEL_API void *rdx_get_user_data(qel_rdx_key *key) {
    return key && key->node ? key->node->user_data : nullptr;
}

// Every field is cleared first and then given its default, so the result can go to
// qel_rdx_tree_create as it is.
QEL_API cerrno qel_rdx_tree_attr_init(qel_rdx_tree_attr *attr) {
    if (!attr) return kInvalid;
    *attr = qel_rdx_tree_attr{};
    attr->keylen_bits = QEL_RDX_DEFAULT_KEYLEN;
    attr->aux_destructor = no_aux_destructor;
    attr->chunk_size = QEL_RDX_MIN_CHUNK_SIZE;
    sstrncpy(attr->chunk_name, QEL_RDX_DEFAULT_CHUNK_NAME, sizeof attr->chunk_name);
    attr->keylen_bytes = QEL_RDX_DEFAULT_KEYLEN / 8;
    return kOk;
}

// Each argument is judged on its own. A refused one leaves its field as it was and turns the
// result into kInvalid, while the others are still stored, so an error does not mean attr is
// unchanged.
QEL_API cerrno qel_rdx_tree_attr_user_init(qel_rdx_tree_attr *attr, uint32_t keylen,
                                           qel_rdx_aux_destructor_fn aux_destructor,
                                           uint32_t chunk_size, const char *chunk_name,
                                           uint32_t name_size) {
    if (!attr) return kInvalid;
    cerrno rc = kOk;
    // Zero selects the default length. Otherwise whole bytes are required: 128 is stored with 16
    // bytes, while 12 is refused.
    const uint32_t bits = keylen ? keylen : QEL_RDX_DEFAULT_KEYLEN;
    if (bits % 8 == 0) {
        attr->keylen_bits = bits;
        attr->keylen_bytes = bits / 8;
    } else {
        rc = kInvalid;
    }
    // Null is no error here and selects the destructor that does nothing; the separate setter
    // refuses null.
    attr->aux_destructor = aux_destructor ? aux_destructor : no_aux_destructor;
    if (chunk_size >= QEL_RDX_MIN_CHUNK_SIZE)
        attr->chunk_size = chunk_size;
    else
        rc = kInvalid;
    if (chunk_name && valid_name_size(name_size))
        sstrncpy(attr->chunk_name, chunk_name, name_size);
    else
        rc = kInvalid;
    return rc;
}

// Zero is stored as given, not replaced by the default. The upper limit is checked in
// qel_rdx_tree_create, not here.
QEL_API cerrno qel_rdx_tree_attr_set_keylen(qel_rdx_tree_attr *attr, uint32_t bits) {
    if (!attr || bits % 8 != 0) return kInvalid;
    attr->keylen_bits = bits;
    attr->keylen_bytes = bits / 8;
    return kOk;
}

QEL_API cerrno qel_rdx_tree_attr_set_aux_destructor(qel_rdx_tree_attr *attr,
                                                    qel_rdx_aux_destructor_fn aux_destructor) {
    if (!attr || !aux_destructor) return kInvalid;
    attr->aux_destructor = aux_destructor;
    return kOk;
}

// The same minimum is tested again when the tree is created.
QEL_API cerrno qel_rdx_tree_attr_set_chunk_size(qel_rdx_tree_attr *attr, uint32_t size) {
    if (!attr || size < QEL_RDX_MIN_CHUNK_SIZE) return kInvalid;
    attr->chunk_size = size;
    return kOk;
}

QEL_API cerrno qel_rdx_tree_attr_set_chunk_name(qel_rdx_tree_attr *attr, const char *name,
                                                uint32_t size) {
    if (!attr || !name || !valid_name_size(size)) return kInvalid;
    sstrncpy(attr->chunk_name, name, size);
    return kOk;
}

// The output is written only on success; after kInvalid the caller's variable keeps its old value.
QEL_API cerrno qel_rdx_tree_attr_get_keylen(const qel_rdx_tree_attr *attr, uint32_t *bits) {
    if (!attr || !bits) return kInvalid;
    *bits = attr->keylen_bits;
    return kOk;
}

QEL_API cerrno qel_rdx_tree_attr_get_chunk_size(const qel_rdx_tree_attr *attr, uint32_t *size) {
    if (!attr || !size) return kInvalid;
    *size = attr->chunk_size;
    return kOk;
}

// size is the room in the caller's buffer, but a value above QEL_RDX_CHUNK_NAME_SIZE is refused,
// so a caller with a larger buffer must pass at most that limit.
QEL_API cerrno qel_rdx_tree_attr_get_chunk_name(const qel_rdx_tree_attr *attr, char *name,
                                                uint32_t size) {
    if (!attr || !name || !valid_name_size(size)) return kInvalid;
    sstrncpy(name, attr->chunk_name, size);
    return kOk;
}

}  // extern "C"
