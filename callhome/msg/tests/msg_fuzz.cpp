// Fuzzes the message builders over the notify-info fields that outside input
// fills (the event, the system and card identity, the configuration copy,
// the system name and ids, the command outputs) and the size limit. Every
// XML message must read back as well-formed XML, and no message may pass
// its limit.
#include <wob/ch_msg.h>
#include <wob/ch_trace.h>

#include <libxml/parser.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/notify_info.h"
#include "msg/msg_hooks.h"
#include "xml_table_fixture.h"

namespace {

// Splits the input at NUL bytes; missing pieces are empty.
class Pieces {
public:
    Pieces(const uint8_t *data, size_t size) {
        const char *p = reinterpret_cast<const char *>(data);
        const char *end = p + size;
        while (p < end) {
            const char *z = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
            const char *stop = z != nullptr ? z : end;
            parts_.emplace_back(p, stop);
            p = stop + 1;
        }
    }
    const std::string &next() { return i_ < parts_.size() ? parts_[i_++] : empty_; }
    template <size_t N>
    void into(char (&field)[N]) {
        const std::string &s = next();
        std::memcpy(field, s.data(), std::min(s.size(), N));  // may fill the field without a NUL
    }

private:
    std::vector<std::string> parts_;
    size_t i_ = 0;
    const std::string empty_;
};

void fill_sys(Pieces &p, ch_pf_sys_info &s) {
    p.into(s.serial_number);
    p.into(s.product_id);
    p.into(s.product_family);
    p.into(s.product_series_name);
    p.into(s.software_version);
    p.into(s.description);
    p.into(s.part_number);
    p.into(s.hardware_version);
    p.into(s.system_object_id);
    p.into(s.oid);
}

ch_notify_info *make(const uint8_t *data, size_t size, uint32_t limit, uint32_t format) {
    auto *n = static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info)));
    Pieces p(data, size);
    n->msg_size_limit = limit;
    n->msg_format = format;
    fill_sys(p, n->sys_info);
    n->cards = static_cast<ch_pf_card_info *>(std::calloc(1, sizeof(ch_pf_card_info)));
    n->card_count = 1;
    fill_sys(p, n->cards[0].info);
    p.into(n->cards[0].location);
    p.into(n->config.contact_email);
    p.into(n->config.reply_to_addr);
    p.into(n->config.phone_number);
    p.into(n->config.street_addr);
    p.into(n->config.customer_id);
    p.into(n->config.contract_id);
    p.into(n->config.site_id);
    p.into(n->event.type);
    p.into(n->event.subtype);
    p.into(n->event.description);
    p.into(n->block_type);
    p.into(n->system_name);
    p.into(n->anonymous_marker);
    p.into(n->account_id);
    p.into(n->service_number);
    n->attachments = static_cast<ch_msg_attachment *>(std::calloc(2, sizeof(ch_msg_attachment)));
    n->attachment_count = 2;
    for (int i = 0; i < 2; ++i) {
        n->attachments[i].name = strdup(p.next().c_str());
        n->attachments[i].data_header = strdup(CH_MSG_DATA_HEADER);
        n->attachments[i].data = strdup(p.next().c_str());
    }
    std::memcpy(n->tag_prefix, "ch", 3);
    return n;
}

// Outputs sized within a limit (read only as far as it, left raw when they
// cannot fit) must give the document they give made safe and sized in full.
void check_within(const std::vector<std::string> &outputs, uint32_t limit) {
    const std::string note(outputs[0].size() / 2, 'n');
    const auto full = wob::test::sized_in_full(note, wob::test::safe_outputs(outputs));
    if (full == nullptr) std::abort();
    const int total = (*full)[0].total;
    for (int l : {static_cast<int>(limit), total / 3, total - 1}) {
        if (wob::test::rendered_within(note, outputs, l) != full->render(l)) {
            std::fprintf(stderr, "sized within %d differs\n", l);
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ch_set_debug_flag(0);  // a truncated message logs an error line each time
    ch_msg_set_clock([](struct timespec *t) {
        t->tv_sec = 1797671100;
        t->tv_nsec = 0;
        return 0;
    });
    xmlSetStructuredErrorFunc(nullptr, [](void *, xmlErrorPtr) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the limit (0: none, else at least 2000 bytes).
    const uint32_t pick = data[0] | static_cast<uint32_t>(data[1]) << 8;
    const uint32_t limit = pick == 0 ? 0 : 2000 + pick % 8192;
    data += 2;
    size -= 2;
    {
        Pieces p(data, size);
        const std::string a = p.next();
        check_within({a, p.next()}, limit);
    }
    for (uint32_t format : {0u, 1u, 2u}) {
        ch_notify_info *n = make(data, size, limit, format);
        char *msg = format == 1 ? ch_build_short_text_msg(n) : format == 2 ? ch_build_long_text_msg(n)
                                                                           : ch_build_xml_msg(n);
        if (msg != nullptr) {
            const size_t length = std::strlen(msg);
            if (limit != 0 && length > limit) std::abort();
            if (format == 0) {
                xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
                xmlDocPtr doc = xmlCtxtReadMemory(ctxt, msg, static_cast<int>(length), "m.xml", nullptr,
                                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
                const bool ok = doc != nullptr && ctxt->wellFormed && ctxt->nsWellFormed;
                if (!ok) {
                    const xmlError *e = xmlCtxtGetLastError(ctxt);
                    std::fprintf(stderr, "not well-formed (%s):\n%s\n", e != nullptr ? e->message : "?", msg);
                    std::abort();
                }
                xmlFreeDoc(doc);
                xmlFreeParserCtxt(ctxt);
            }
        }
        std::free(msg);
        ch_clean_notify_info(n);
    }
    return 0;
}
