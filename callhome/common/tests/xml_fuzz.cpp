// Fuzzes the XML reader: the input, made NUL-terminated, is parsed with a few
// registered tags whose handler reads every byte it is given. Whatever the
// text, the parse gives 0, 2 or the handler's stop code and reads nothing
// outside the text or its own copies.
#include <wob/fh_xml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kStop = 77;

int touch(fh_dom *doc, fh_iterator *, fh_element *el, void *context) {
    unsigned sum = 0;
    for (uint32_t i = 0; i < el->content_length; ++i) sum += static_cast<unsigned char>(el->content[i]);
    for (const fh_attr *a = el->attributes; a != nullptr; a = a->next)
        sum += static_cast<unsigned>(std::strlen(a->name) + std::strlen(a->value));
    if (!el->content_owned) {
        // Borrowed content lies inside the document text.
        if (el->content < doc->text || el->content + el->content_length > doc->text + doc->length)
            std::abort();
    }
    *static_cast<unsigned *>(context) += sum;
    return el->content_length == 7 && el->content[0] == 's' ? kStop : 0;
}

void reg(fh_tag_table *t) {
    static const char *const tags[] = {"<a>", "<b>", "<c>", "<![CDATA[", "<result>", "<x>"};
    for (int i = 0; i < 6; ++i) t->add(t, i, tags[i], touch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    unsigned sum = 0;
    const int rc = fh_process_xml_buffer(&sum, text.c_str(), reg, 0, "fuzz");
    if (rc != 0 && rc != 2 && rc != kStop) std::abort();
    return 0;
}
