// Radix tree internals shared by the tree operations (rdx.cpp) and the
// walks (rdx_walk.cpp).
//
// Invariants the code relies on:
// - Every node has a path: the first bit_index bits that all keys below it
//   share. A child's bit index is above its parent's.
// - Every node but the root holds a key record whose first bit_index bits
//   are the node's path: its own for an entry node, otherwise the record of
//   its left child (of its right child when it has no left one). A childless
//   inner node exists only while a walker stands on it, and keeps the record
//   it had.
// - A non-root inner node with fewer than two children exists only while a
//   walker stands on it, and is then marked QEL_RDX_NODE_REMOVE_PENDING.
#pragma once

#include <qel/qel_rdx.h>

#include <cstdint>
#include <cstring>

namespace qel::rdx {

using Node = qel_rdx_node;
using Key = qel_rdx_key;
using Tree = qel_rdx_tree;

inline constexpr cerrno kOk = 0;
inline constexpr cerrno kInvalid = QEL_RDX_ERR_INVALID;
inline constexpr cerrno kNoMem = QEL_RDX_ERR_NOMEM;
inline constexpr cerrno kExists = QEL_RDX_ERR_EXISTS;
inline constexpr cerrno kNoNode = QEL_RDX_ERR_NO_NODE;

static_assert(kInvalid == CERR_MAKE(CERR_SEV_FATAL, 0, 0, 22));
static_assert(kNoMem == CERR_MAKE(CERR_SEV_FATAL, 0, 0, 12));
static_assert(kExists == CERR_MAKE(CERR_SEV_FATAL, 0, 0, 17));
static_assert(kNoNode == CERR_MAKE(CERR_SEV_FATAL, 0, 0, 32));

inline const uint8_t *bytes(const void *key) { return static_cast<const uint8_t *>(key); }

inline unsigned bit_at(const uint8_t *key, uint32_t i) {
    return (key[i >> 3] >> (7 - (i & 7))) & 1u;
}

// The first bit in [0, nbits) where a and b differ, or nbits.
uint32_t first_diff(const uint8_t *a, const uint8_t *b, uint32_t nbits);

inline bool match(const uint8_t *a, const uint8_t *b, uint32_t nbits) {
    return first_diff(a, b, nbits) == nbits;
}

inline bool is_entry(const Node *n) { return (n->flags & QEL_RDX_NODE_ENTRY) != 0; }
inline bool is_root(const Node *n) { return (n->flags & QEL_RDX_NODE_ROOT) != 0; }
inline Node *&child(Node *n, unsigned dir) { return dir ? n->right : n->left; }

inline void key_ref(Key *k) { ++k->refcount; }
// Drops one reference; the last one calls the aux destructor and frees the
// record with its key copy.
void key_release(Tree *t, Key *k);

inline void node_ref(Node *n) { ++n->refcount; }
// The aux destructor of trees and attributes that name none.
void no_aux_destructor(qel_rdx_key *key, void *aux);

// Copies an entry node's key bytes, prefix length and user data out.
inline void copy_out(const Tree *t, const Node *n, void *out_key, uint32_t *out_prefixlen,
                     void **out_user_data) {
    std::memcpy(out_key, n->key->key, t->keylen_bytes);
    *out_prefixlen = n->key->prefixlen;
    *out_user_data = n->user_data;
}

// Drops a walker's reference; the last one compacts a node marked for removal.
void node_release(Tree *t, Node *n);

// The deepest node on key's path whose bit index is at most length (the root
// when there is none below it). Compares nothing.
Node *descend(const Tree *t, const uint8_t *key, uint32_t length);

}  // namespace qel::rdx
