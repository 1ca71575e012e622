// Reads a document with libxml2: true when it is well-formed XML with
// well-formed namespaces. Error text goes to *why when given.
#pragma once

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <string>
#include <string_view>

namespace wob::test {

inline bool well_formed(std::string_view text, std::string *why = nullptr) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return false;
    xmlSetStructuredErrorFunc(nullptr, [](void *, xmlErrorPtr) {});
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), "msg.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool ok = doc != nullptr && ctxt->wellFormed && ctxt->nsWellFormed;
    if (!ok && why != nullptr) {
        const xmlError *e = xmlCtxtGetLastError(ctxt);
        *why = e != nullptr && e->message != nullptr ? e->message : "no document";
    }
    xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return ok;
}

}  // namespace wob::test
