/*
 * Builds the document tree, walks it and frees it. Nodes are containers linked to their parent,
 * first child and siblings, and a node's element is freed with it. The root is the node without a
 * parent, and the iterator takes standing on such a node as the end, so the root's own element is
 * not part of the walk.
 */
#include <wob/fh_xml.h>

#include <cstdlib>

namespace {

void free_element(fh_element *el) {
    if (el == nullptr) return;
    // The next pointer is read before the attribute holding it is freed.
    for (fh_attr *a = el->attributes; a != nullptr;) {
        fh_attr *next = a->next;
        std::free(a->name);
        std::free(a->value);
        std::free(a);
        a = next;
    }
    // Content may point into memory that the element does not own, so the flag decides whether it
    // is freed.
    if (el->content_owned) std::free(const_cast<char *>(el->content));
    std::free(el);
}

// Frees the node and everything below it, recursing once per tree level. It does not unlink the
// node from its parent, so a node still hanging in a tree must go with the whole tree.
void container_destroy(fh_container *node) {
    if (node == nullptr) return;
    for (fh_container *c = node->first_child; c != nullptr;) {
        fh_container *next = c->next_sibling;
        container_destroy(c);
        c = next;
    }
    free_element(node->element);
    std::free(node);
}

void dom_destroy(fh_dom *doc) {
    if (doc == nullptr) return;
    container_destroy(doc->root);
    std::free(doc);
}

fh_element *iterator_current(fh_iterator *it) { return it->current->element; }

bool iterator_at_end(fh_iterator *it) { return it->current->parent == nullptr; }

// Preorder: first child, else the next sibling of the nearest ancestor that has one.
fh_element *iterator_next(fh_iterator *it) {
    fh_container *n = it->current;
    if (n->parent == nullptr) return nullptr;
    if (n->first_child != nullptr) {
        it->current = n->first_child;
        return it->current->element;
    }
    while (n->parent != nullptr && n->next_sibling == nullptr) n = n->parent;
    // The climb reached the root; parking there makes at_end true. With children a and c under the
    // root and b under a, the walk is a, b, c, then the root.
    if (n->parent == nullptr) {
        it->current = n;
        return nullptr;
    }
    it->current = n->next_sibling;
    return it->current->element;
}

void iterator_destroy(fh_iterator *it) { std::free(it); }

}  // namespace

WOB_API fh_container *fh_create_container(void) {
    auto *node = static_cast<fh_container *>(std::calloc(1, sizeof(fh_container)));
    if (node == nullptr) return nullptr;
    node->add_to_tree = fh_add_to_tree;
    node->destroy = container_destroy;
    return node;
}

// Appends node as the last child and hands it to the parent, whose destruction frees it. The node
// must not be in a tree already, as its old links are not undone.
WOB_API int fh_add_to_tree(fh_container *node, fh_container *parent) {
    if (parent->first_child == nullptr) {
        parent->first_child = node;
    } else {
        fh_container *last = parent->first_child;
        while (last->next_sibling != nullptr) last = last->next_sibling;
        last->next_sibling = node;
        node->prev_sibling = last;
    }
    node->parent = parent;
    ++parent->child_count;
    return 0;
}

// Does no parsing: the document starts with an empty root and keeps the pointer to text, which
// dom_destroy does not free.
WOB_API fh_dom *fh_create_dom(const char *text, int length) {
    auto *doc = static_cast<fh_dom *>(std::calloc(1, sizeof(fh_dom)));
    if (doc == nullptr) return nullptr;
    doc->root = fh_create_container();
    if (doc->root == nullptr) {
        std::free(doc);
        return nullptr;
    }
    doc->length = length;
    doc->text = text;
    doc->destroy = dom_destroy;
    doc->create_iterator = fh_create_iterator;
    return doc;
}

WOB_API fh_iterator *fh_create_iterator(fh_dom *doc) {
    auto *it = static_cast<fh_iterator *>(std::calloc(1, sizeof(fh_iterator)));
    if (it == nullptr) return nullptr;
    // A document without children starts on the root, so at_end is true at once.
    it->current = doc->root->first_child != nullptr ? doc->root->first_child : doc->root;
    it->current_element = iterator_current;
    it->next = iterator_next;
    it->at_end = iterator_at_end;
    it->destroy = iterator_destroy;
    return it;
}
