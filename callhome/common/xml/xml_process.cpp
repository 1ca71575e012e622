#include <wob/fh_xml.h>

#include <cstdint>
#include <cstring>

#include "common/xml/xml_internal.h"

WOB_API int fh_process_xml_buffer(void *context, const char *text, fh_register_fn reg, int,
                                  const char *) {
    if (text == nullptr) return 2;
    const size_t length = std::strlen(text) + 1;
    if (length > INT32_MAX) return 2;
    fh_dom *doc = fh_create_dom(text, static_cast<int>(length));
    fh_tag_table *table = doc != nullptr ? wob::xml::tag_table_create() : nullptr;
    if (table == nullptr) {
        if (doc != nullptr) doc->destroy(doc);
        return 2;
    }
    if (reg != nullptr) reg(table);
    int rc = table->parse(table, doc);
    fh_iterator *it = rc == 0 ? doc->create_iterator(doc) : nullptr;
    if (rc != 0 || it == nullptr) {
        doc->destroy(doc);
        table->free(table);
        return 2;
    }
    while (!it->at_end(it)) {
        fh_element *el = it->current_element(it);
        if (el->handler != nullptr && (rc = el->handler(doc, it, el, context)) != 0) break;
        it->next(it);
    }
    doc->destroy(doc);
    it->destroy(it);
    table->free(table);
    return rc;
}
