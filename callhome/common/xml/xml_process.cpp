/*
 * Turns one XML text into a tree and runs the caller's tag handlers over it. The text becomes a
 * document, the caller's callback fills a fresh tag table, the table's parse function builds the
 * tree, and an iterator then hands each element to its handler. The walk starts only once parsing
 * has returned 0.
 */
#include <wob/fh_xml.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "common/xml/xml_internal.h"

namespace {

// The tree, its iterator and the tag table, each released by its own call.
struct Release {
    void operator()(fh_dom *doc) const { doc->destroy(doc); }
    void operator()(fh_iterator *it) const { it->destroy(it); }
    void operator()(fh_tag_table *table) const { table->free(table); }
};
template <typename T>
using Held = std::unique_ptr<T, Release>;

}  // namespace

WOB_API int fh_process_xml_buffer(void *context, const char *text, fh_register_fn reg, int,
                                  const char *) {
    if (text == nullptr) return 2;
    // The length includes the closing NUL. It travels on as an int, hence the bound before the
    // cast.
    const size_t length = std::strlen(text) + 1;
    if (length > INT32_MAX) return 2;
    const Held<fh_dom> doc(fh_create_dom(text, static_cast<int>(length)));
    const Held<fh_tag_table> table(doc != nullptr ? wob::xml::tag_table_create() : nullptr);
    if (table == nullptr) return 2;
    if (reg != nullptr) reg(table.get());
    int rc = table->parse(table.get(), doc.get());
    const Held<fh_iterator> it(rc == 0 ? doc->create_iterator(doc.get()) : nullptr);
    if (rc != 0 || it == nullptr) return 2;
    while (!it->at_end(it.get())) {
        fh_element *el = it->current_element(it.get());
        // Elements without a handler are passed over; the first nonzero handler result ends the
        // walk and is returned unchanged.
        if (el->handler != nullptr && (rc = el->handler(doc.get(), it.get(), el, context)) != 0) break;
        it->next(it.get());
    }
    return rc;
}
