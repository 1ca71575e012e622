/*
 * Keeps the handlers registered per tag id in an array indexed by that id, allocated on the first
 * add. Callers reach the functions through pointers that tag_table_create places in the public
 * record. Tag texts are held by pointer, so they must outlive the table.
 */
#include <wob/fh_xml.h>

#include <cstdlib>
#include <cstring>

#include "common/xml/xml_internal.h"

namespace {

// The public record first, so the operations can find the rest.
struct TagTable {
    fh_tag_table pub;
    int32_t end;  // one past the highest id ever registered
};

// Valid only for tables from tag_table_create, where the public record starts a TagTable.
TagTable *impl(fh_tag_table *t) { return reinterpret_cast<TagTable *>(t); }

int table_add(fh_tag_table *t, int32_t id, const char *tag, fh_tag_handler handler) {
    if (id < 0 || id >= FH_MAX_TAGS || tag == nullptr) return wob::xml::kRefused;
    if (t->handlers == nullptr) {
        t->handlers = static_cast<fh_tag_entry *>(std::calloc(FH_MAX_TAGS, sizeof(fh_tag_entry)));
        if (t->handlers == nullptr) return wob::xml::kNoMemory;
        // calloc leaves every id at 0, which is a valid id, so free slots need an explicit -1.
        for (int i = 0; i < FH_MAX_TAGS; ++i) t->handlers[i].id = -1;
    }
    t->handlers[id] = fh_tag_entry{id, tag, handler};
    // Adding ids 3 and 7 gives end 8; adding 5 afterwards leaves it at 8.
    if (id >= impl(t)->end) impl(t)->end = id + 1;
    return 0;
}

const fh_tag_entry *table_find(fh_tag_table *t, const char *tag) {
    if (t->handlers == nullptr) return nullptr;
    for (int32_t i = 0; i < impl(t)->end; ++i) {
        const fh_tag_entry &e = t->handlers[i];
        // The id test must come first, because a cleared slot has a null tag.
        if (e.id >= 0 && e.tag[0] == tag[0] && e.tag[1] == tag[1] && std::strcmp(e.tag, tag) == 0) return &e;
    }
    return nullptr;
}

void table_clear(fh_tag_table *t, int32_t id) {
    if (t->handlers == nullptr || id < 0 || id >= FH_MAX_TAGS) return;
    t->handlers[id] = fh_tag_entry{-1, nullptr, nullptr};
}

void table_free(fh_tag_table *t) {
    if (t == nullptr) return;
    std::free(t->handlers);
    std::free(impl(t));
}

}  // namespace

namespace wob::xml {

fh_tag_table *tag_table_create() {
    auto *t = static_cast<TagTable *>(std::calloc(1, sizeof(TagTable)));
    if (t == nullptr) return nullptr;
    t->pub.add = table_add;
    t->pub.find = table_find;
    t->pub.clear = table_clear;
    t->pub.parse = parse_document;
    t->pub.free = table_free;
    return &t->pub;
}

}  // namespace wob::xml
