// The XML call-home message: the templates in document order, each value
// made safe for XML as it is set, sized and rendered by the element engine.
#include <wob/ch_msg.h>
#include <wob/ch_time.h>
#include <wob/ch_trace.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "msg_hooks.h"
#include "msg_names.h"
#include "msg_values.h"
#include "xml_msg_templates.h"
#include "xml_table.h"

namespace {

using wob::msg::field;
using wob::msg::Template;

// Returns an escaped copy on the heap, or null if v is empty, nothing of it remains, or memory is
// short.
char *text(std::string_view v) { return ch_clone_xml_text(v.data(), v.size()); }

// Writes at most width digits, and width must stay below 16 to fit buf. The copy is on the heap
// because the table takes ownership of its values.
char *number(unsigned n, size_t width) {
    char buf[16];
    std::snprintf(buf, width + 1, "%u", n);
    return strdup(buf);
}

// Message times: "%Y-%m-%d %T GMT+hh:mm", as ch_timespec_to_str writes them,
// with the zone read once per message (reading it is a file lookup).
class Times {
public:
    // A failed read is remembered in has_zone_, and the times are then written without a zone.
    Times() { has_zone_ = ch_make_tzone_str(zone_); }

    char *of(const struct timespec &t) const {
        char buf[40];
        ch_timespec_to_str_no_tzone(&t, buf);
        // 19 is the length of "2024-01-31 12:00:00". Only a text of that form gets the zone; one
        // of another length is passed on as it is.
        if (std::strlen(buf) == 19) {
            buf[19] = ' ';
            buf[20] = '\0';
            // Copies all 10 bytes, the 9 of "GMT+02:00" and the NUL, which replaces the one just
            // written. The text then takes 30 of buf's 40 bytes.
            if (has_zone_) std::memcpy(buf + 20, zone_, sizeof zone_);
        }
        return text(buf);
    }

    char *now() const {
        struct timespec t{};
        // A clock failure does not stop the message: the value becomes this fixed text, on the
        // heap like the others.
        if (ch_msg_now(&t) != 0) return strdup("NO_TIME_INFO");
        return of(t);
    }

private:
    char zone_[10] = "";
    bool has_zone_ = false;
};

// A fixed-width field as a terminated string (nothing here may throw).
template <size_t N>
struct Terminated {
    // One byte more than the field, which can be full to its last byte without a NUL.
    char s[N + 1];
    explicit Terminated(const char (&f)[N]) {
        const std::string_view v = field(f);
        std::memcpy(s, v.data(), v.size());
        s[v.size()] = '\0';
    }
};

char *xml_id(char letter, const ch_pf_sys_info &sys) {
    const Terminated serial(sys.serial_number);
    char *id = generate_xml_id(letter, serial.s);
    if (id == nullptr) return nullptr;
    // The id contains the serial number as it was read, so it has to be escaped like other values.
    char *safe = text(id);
    std::free(id);
    return safe;
}

// "<ch:CallHome xmlns:ch=\"<domain>/2005/05/callhome<suffix>\" version=\"1.0\">\n".
char *create_callhome_open_tag(const char *prefix, const char *suffix) {
    // Returned as finished markup and not passed through text(), which would escape its angle
    // brackets. The caller owns it.
    char *tag = nullptr;
    if (asprintf(&tag, "<%s:CallHome xmlns:%s=\"%s/2005/05/callhome%s\" version=\"1.0\">\n", prefix, prefix,
                 ch_maker_web_url, suffix) < 0) {
        CH_TRACE(MSG, ERROR, "Unable to alloc memory for XML Callhome tag");
        return nullptr;
    }
    return tag;
}

// Fills the element table from front to back, one template after another. It does not check the
// table's size, so the count computed in ch_build_xml_msg() has to cover every add().
class MessageTable {
public:
    MessageTable(ch_xml_element *t, const char *prefix) : t_(t), prefix_(prefix) {}

    // Copies tpl at the current position and sets its value rows, in order,
    // from values (the table owns them from here).
    void add(const Template &tpl, std::initializer_list<char *> values) {
        ch_copy_over_template(tpl.rows, tpl.count, t_ + pos_, prefix_);
        auto v = values.begin();
        for (unsigned i = 0; i < tpl.count; ++i) {
            const uint32_t flags = tpl.rows[i].flags;
            // Values are matched to rows by order alone. A null value still uses up its row, so a
            // missing field does not shift those after it.
            if ((flags == CH_XML_TEXT_VALUE || flags == CH_XML_TEXT_CDATA) && v != values.end()) {
                t_[pos_ + i].text = *v++;
                // Marks the text as the table's own, to be released with it.
                t_[pos_ + i].borrowed = 0;
            }
        }
        // Values that found no row would leak, since the caller has given them up.
        for (; v != values.end(); ++v) std::free(*v);
        pos_ += tpl.count;
    }

private:
    ch_xml_element *t_;
    const char *prefix_;
    unsigned pos_ = 0;
};

ch_xml_element *create_element_table_from_templates(unsigned count) {
    auto *t = static_cast<ch_xml_element *>(std::calloc(count, sizeof(ch_xml_element)));
    if (t == nullptr) CH_TRACE(MSG, ERROR, "Fail to calloc memory for XML elements");
    return t;
}

void add_prolog(MessageTable &m, const ch_notify_info &info, const Times &times) {
    CH_TRACE(MSG, TRACE, "Collecting XML prolog values");
    const ch_pf_sys_info &sys = info.sys_info;
    // Braced lists run in order: the message id takes the smaller number.
    m.add(wob::msg::kProlog, {xml_id('M', sys), text(field(info.block_type)), times.now(),
                              text(field(sys.product_family)), xml_id('G', sys), number(info.event.severity, 2)});
}

void add_content_prolog(MessageTable &m, const ch_notify_info &info, const char *prefix, const Times &times) {
    CH_TRACE(MSG, TRACE, "Collecting XML content prolog values");
    const ch_pf_sys_info &sys = info.sys_info;
    const ch_config_record &cfg = info.config;
    const ch_event &ev = info.event;
    // An empty reply address is replaced by the contact address below.
    const std::string_view reply_to = field(cfg.reply_to_addr);
    const std::string_view product = field(sys.product_id);
    const std::string_view serial = field(sys.serial_number);
    // Sized from both fields plus "@C@" and the NUL, so the longest pair fits uncut. It is escaped
    // only once it is put together.
    char device_id[sizeof sys.product_id + 3 + sizeof sys.serial_number + 1];
    std::snprintf(device_id, sizeof device_id, "%.*s@C@%.*s", static_cast<int>(product.size()), product.data(),
                  static_cast<int>(serial.size()), serial.data());
    // The tag is built with %s, which needs a terminated string.
    const Terminated suffix(info.ns_suffix);
    m.add(wob::msg::kContentProlog,
          {create_callhome_open_tag(prefix, suffix.s), times.of(ev.publish_time), text(field(ev.description)),
           text(field(ev.type)), text(field(ev.subtype)), text(field(sys.product_series_name)),
           text(reply_to.empty() ? field(cfg.contact_email) : reply_to), text(field(cfg.customer_id)),
           text(field(cfg.site_id)), text(field(cfg.contract_id)), text(device_id), text(field(info.system_name)),
           text(field(info.anonymous_marker)), text(field(cfg.contact_email)), text(field(cfg.phone_number)),
           text(field(cfg.street_addr)), text(field(info.account_id)), text(field(sys.product_id)),
           text(field(sys.hardware_version)), text(field(sys.serial_number))});
}

void add_card(MessageTable &m, const ch_pf_card_info &card) {
    const ch_pf_sys_info &c = card.info;
    // The order follows the value rows of kCard, with the location third; the card lines of the
    // text message are ordered differently.
    m.add(wob::msg::kCard, {text(field(c.product_id)), text(field(c.serial_number)), text(field(card.location)),
                            text(field(c.part_number)), text(field(c.hardware_version)),
                            text(field(c.software_version)), text(field(c.oid)), text(field(c.system_object_id)),
                            text(field(c.description))});
}

void add_content_epilog(MessageTable &m, const ch_notify_info &info) {
    CH_TRACE(MSG, TRACE, "Collecting XML content epilog values");
    const ch_pf_sys_info &sys = info.sys_info;
    // The extra content is our own raw XML (a signature update request).
    char *extra = info.content_epilog != nullptr ? strdup(info.content_epilog) : nullptr;
    // extra is a copy because the table owns its values, while info keeps its own text. 10 digits
    // hold any 32-bit count.
    m.add(wob::msg::kContentEpilog,
          {text(field(sys.part_number)), text(field(sys.software_version)), text(field(sys.system_object_id)),
           text(field(sys.description)), text(field(info.service_number)), text(field(info.forward_addr)),
           number(info.event.throttled_count, 10), extra});
}

// Moves the attachment's texts into the table: the name escaped, the output
// as it is (sizing makes it safe for its CDATA section, unless the size
// limit leaves it out anyway).
void add_attachment(MessageTable &m, ch_msg_attachment &a) {
    // The null check has to come first, as a string_view cannot be made from a null pointer. The
    // escaped copy replaces the name, which is then freed.
    char *name = a.name != nullptr ? text(a.name) : nullptr;
    std::free(a.name);
    // Without its opening text the data element's close would stand alone.
    char *header = a.data_header != nullptr ? a.data_header : strdup(CH_MSG_DATA_HEADER);
    char *data = a.data;
    // Header and data now belong to the table and the name is freed, so the attachment must let go
    // of all three.
    a.name = a.data_header = a.data = nullptr;
    m.add(wob::msg::kAttachment, {name, header, data});
}

}  // namespace

// Sizes the table, fills it in document order, has the engine reserve space, renders and releases
// the table. Once the table exists, the attachments lose their texts whether or not a message
// results. Null means that info was null or that a step failed.
char *ch_build_xml_msg(ch_notify_info *info) {
    if (info == nullptr) return nullptr;
    const uint64_t cards = info->cards != nullptr ? info->card_count : 0;
    const uint64_t attachments = info->attachments != nullptr ? info->attachment_count : 0;
    // Has to match the templates added below: 33 rows a card, 10 an attachment and 2 around the
    // attachment list. Two cards and one attachment give 166 + 66 + 12 = 244. Calculated in 64
    // bits so that large counts reach the INT_MAX check without wrapping, as the engine takes the
    // count as an int.
    const uint64_t count64 = 166 + 33 * cards + (attachments != 0 ? 2 + 10 * attachments : 0);
    ch_xml_element *table = count64 <= INT_MAX ? create_element_table_from_templates(static_cast<unsigned>(count64))
                                               : nullptr;
    if (table == nullptr) {
        CH_TRACE(MSG, ERROR, "Fail to create from XML template.");
        return nullptr;
    }
    const auto count = static_cast<unsigned>(count64);
    CH_TRACE(MSG, TRACE, "%d elements are created for MSL msg", static_cast<int>(count));

    // Must outlive m, which keeps only the pointer. The opening tag and the templates get the same
    // prefix.
    const Terminated prefix_field(info->tag_prefix);
    const char *prefix = prefix_field.s[0] != '\0' ? prefix_field.s : "ch";
    MessageTable m(table, prefix);
    // Made once and shared by both prologs, so their times carry the same zone.
    const Times times;
    add_prolog(m, *info, times);
    add_content_prolog(m, *info, prefix, times);
    CH_TRACE(MSG, TRACE, "Collecting XML card values, card count %d", static_cast<int>(cards));
    for (uint64_t i = 0; i < cards; ++i) add_card(m, info->cards[i]);
    add_content_epilog(m, *info);
    if (attachments != 0) {
        CH_TRACE(MSG, TRACE, "Collecting XML attachment values, count %d", static_cast<int>(attachments));
        // Added only when there are attachments, just as the count includes these 2 rows only
        // then.
        m.add(wob::msg::kAttachmentsOpen, {});
        for (uint64_t i = 0; i < attachments; ++i) add_attachment(m, info->attachments[i]);
        m.add(wob::msg::kAttachmentsClose, {});
    }
    m.add(wob::msg::kEnd, {});

    const int limit = static_cast<int>(info->msg_size_limit);
    // Has to run before rendering: it sizes the values and makes the attachment data fit for its
    // CDATA section. If it fails, nothing is rendered.
    const bool fits = ch_calc_reservations_within(table, static_cast<int>(count), limit);
    char *msg = fits ? ch_make_xml(table, static_cast<int>(count), limit) : nullptr;
    // Comes after rendering, which still reads the rows, and runs on failure too, so the values
    // moved into the table are released either way.
    ch_release_xml_elements(table, count);
    if (!fits) CH_TRACE(MSG, ERROR, "Fail to calc reservation for XML msg.");
    return msg;
}
