// Short and long text messages: "label : value" lines in sections, cut to
// the size limit with the mark "....\n", and one empty line at the end.
#include <wob/ch_msg.h>
#include <wob/ch_time.h>
#include <wob/ch_trace.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "msg_values.h"

namespace {

using wob::msg::field;

constexpr char kCutMark[] = "....\n";
// Without the NUL, so 5: the mark is copied by length.
constexpr size_t kCutMarkLength = sizeof kCutMark - 1;

// A value; a null data is a value that could not be made (its line is left out).
struct Value {
    // Need not end in a NUL, so it may only be read together with the length.
    const char *data = nullptr;
    size_t length = 0;
};

// Borrows the bytes: whatever s points into must live until the message is written.
Value view(std::string_view s) { return {s.data(), s.size()}; }

// The labels repeat for each record, and values has one slot for every label of every record. A
// section owns neither array.
struct Section {
    const char *const *labels;
    size_t label_count;
    const Value *values;  // records * label_count, record by record
    size_t records;

    // Bytes the section takes uncut; the 4 are " : " and the newline. "TimeStamp" with a value of
    // 29 bytes needs 9 + 29 + 4 = 42. A value without data adds nothing because Writer::section()
    // skips its line, and the two must keep agreeing on that.
    size_t space_needed() const {
        size_t n = 0;
        for (size_t i = 0; i < records * label_count; ++i) {
            if (values[i].data != nullptr) n += std::strlen(labels[i % label_count]) + values[i].length + 4;
        }
        return n;
    }
};

// Fills a buffer from front to back. room_ is what the lines and the cut mark may still use, and
// the buffer must have two more bytes for finish(). Call section() in document order, then
// finish() once.
class Writer {
public:
    Writer(char *out, size_t room) : out_(out), room_(room) {}

    // No room is also the stop signal: section() sets room_ to 0 after a cut, so no later section
    // is started.
    bool room_left() const { return room_ != 0; }

    // Writes lines as long as they fit whole. At the first that does not, it writes what it can of
    // that line and the cut mark, and the message is over. With last set, the final line may also
    // use the bytes kept for the mark.
    void section(const Section &s, bool last) {
        // Without this check the subtraction below would wrap around. A completed section gives
        // its reserve back, so only the first section can end here, under a limit of 5 or less,
        // and the text is then just the empty line.
        if (room_ <= 4) {
            room_ = 0;
            return;
        }
        room_ -= kCutMarkLength;  // kept for the cut mark
        for (size_t r = 0; r < s.records; ++r) {
            for (size_t l = 0; l < s.label_count; ++l) {
                const bool final_line = last && r + 1 == s.records && l + 1 == s.label_count;
                if (final_line) room_ += kCutMarkLength;  // nothing follows: no mark to keep
                // Slot of label l in record r: with 9 labels, label 1 of record 2 is slot 2 * 9 +
                // 1 = 19.
                const Value &v = s.values[r * s.label_count + l];
                if (v.data == nullptr) continue;
                const size_t label = std::strlen(s.labels[l]);
                const size_t full = label + 3 + v.length + 1;
                // The reserve is already off room_, so a line before the final one goes out whole
                // only if the mark would still fit after it.
                if (room_ >= full) {
                    line(s.labels[l], label, v, full);
                    room_ -= full;
                    continue;
                }
                // The mark is about to be written, so its bytes count as room again; the final
                // line got them back above.
                if (!final_line) room_ += kCutMarkLength;
                // A cut line must at least show its whole label and " : " before the mark. For a
                // final value of up to 4 bytes this equals full, which did not fit, so only the
                // mark is written.
                const size_t least = label + 3 + (final_line ? std::min<size_t>(5, v.length + 1) : 5);
                if (room_ >= least) {
                    // Everything except the mark's bytes. With the label "Event Description" (17),
                    // a value of 100 bytes and room_ at 65, full is 121 and least is 25; cut is
                    // 60, which gives 17 of label, 3 of separator and 40 of value.
                    const size_t cut = room_ - kCutMarkLength;
                    line(s.labels[l], label, v, cut);
                    room_ -= cut;
                }
                put(kCutMark, kCutMarkLength);
                room_ = 0;
                return;
            }
        }
        // The next section sets its own reserve aside, so this one is returned. In the last
        // section the final line has done that already.
        if (!last) room_ += kCutMarkLength;
    }

    // The final newline and the NUL where writing stopped.
    void finish() {
        // These two bytes are not part of room_, so they fit even when the lines have used all of
        // it.
        out_[pos_++] = '\n';
        out_[pos_] = '\0';
    }

private:
    // "label : value\n", or its first n characters.
    void line(const char *label, size_t label_length, const Value &v, size_t n) {
        // n counts down through label, separator and value. Only the full length leaves a byte for
        // the newline, so a cut line ends without one and the mark follows on the same line.
        const size_t a = std::min(n, label_length);
        put(label, a);
        n -= a;
        const size_t b = std::min<size_t>(n, 3);
        put(" : ", b);
        n -= b;
        const size_t c = std::min(n, v.length);
        put(v.data, c);
        n -= c;
        if (n > 0) put("\n", 1);
    }

    // Checks no bounds: the caller makes sure that n bytes fit and takes them off room_ itself.
    void put(const char *s, size_t n) {
        std::memcpy(out_ + pos_, s, n);
        pos_ += n;
    }

    char *out_;
    size_t pos_ = 0;
    size_t room_;
};

// Texts made for a message from the system, the event and the clock.
struct Common {
    // Product id of up to 32 bytes, "@C@", serial number of up to 64 and the NUL.
    char device_id[32 + 3 + 64 + 1];
    char timestamp[30];
    // Room for two digits and the NUL.
    char severity[3];

    explicit Common(const ch_notify_info &info) {
        const std::string_view id = field(info.sys_info.product_id);
        const std::string_view serial = field(info.sys_info.serial_number);
        // The precisions stop each read at the field's length, since the views carry no promise of
        // a NUL.
        std::snprintf(device_id, sizeof device_id, "%.*s@C@%.*s", static_cast<int>(id.size()), id.data(),
                      static_cast<int>(serial.size()), serial.data());
        ch_timespec_to_str(&info.event.publish_time, timestamp);
        std::snprintf(severity, sizeof severity, "%u", info.event.severity);
    }
};

// Allocates the message for the sections (the size limit cuts it), writes
// them in order and ends it.
char *write_message(const Section *sections, size_t count, uint32_t limit, const char *kind, const char *what) {
    // The 1 is the newline of the closing empty line. The NUL is left out here and added at the
    // calloc, so the limit covers the whole text but not its NUL.
    size_t total = 1;
    for (size_t i = 0; i < count; ++i) total += sections[i].space_needed();
    // A limit of 0 means no limit.
    if (limit != 0 && limit < total) {
        CH_TRACE(MSG, TRACE, "Total %d space needed, truncate %s text message to %d chars", static_cast<int>(total),
                 kind, static_cast<int>(limit));
        total = limit;
    }
    char *out = static_cast<char *>(std::calloc(total + 1, 1));
    if (out == nullptr) {
        CH_TRACE(MSG, ERROR, "%s", what);
        return nullptr;
    }
    CH_TRACE(MSG, TRACE, "Allocated %d bytes for %s message body", static_cast<int>(total), kind);
    // Of the total + 1 bytes, the last two stay outside the writer's room for finish().
    Writer w(out, total - 1);
    for (size_t i = 0; i < count && (i == 0 || w.room_left()); ++i) w.section(sections[i], i + 1 == count);
    w.finish();
    return out;
}

// Paired by position with the values in ch_build_short_text_msg().
const char *const kShortLabels[] = {"Device Id", "TimeStamp", "Message Name", "Severity Level"};

// Paired by position with base in ch_build_long_text_msg(). The static_assert there compares only
// the counts, so moving a label means moving its value as well.
const char *const kBaseLabels[] = {"TimeStamp",
                                   "Event Description",
                                   "Message Type",
                                   "Message SubType",
                                   "Severity Level",
                                   "Product Name",
                                   "Device ID",
                                   "Customer ID",
                                   "Contract ID",
                                   "Site ID",
                                   "System Name",
                                   "Contact Name",
                                   "Contact Email",
                                   "Contact Phone",
                                   "Street Address",
                                   "Affected Chassis Model",
                                   "Affected Chassis Serial Number",
                                   "Affected Chassis Part No",
                                   "Affected Chassis Hardware Version",
                                   "Supervisor Software Version"};

// Same order as v[0] to v[8] where the card values are filled in.
const char *const kCardLabels[] = {"Card Model",       "Card S/N",         "Card Part Number",
                                   "Card Location",    "Card H/W Version", "Card S/W Version",
                                   "Card OID",         "Card System Object ID", "Card System Description"};

const char *const kOutputLabels[] = {"Command Output Name", "Attachment Type", "MIME Type", "Command Output Text"};

// Accepts only a real array, not a pointer, and gives a constant that the static_assert can use.
template <size_t N>
constexpr size_t count_of(const char *const (&)[N]) {
    return N;
}

// For a terminated string that may be null. Null drops the line, while an empty string still gives
// the label with nothing after it.
Value owned(const char *s) { return s != nullptr ? Value{s, std::strlen(s)} : Value{}; }

}  // namespace

// Only reads info. The result comes from calloc and belongs to the caller; it is null for a null
// info or when memory runs out.
char *ch_build_short_text_msg(ch_notify_info *info) {
    if (info == nullptr) return nullptr;
    // Has to outlive write_message(), as three of the values point into it.
    const Common c(*info);
    const Value values[] = {view(c.device_id), view(c.timestamp), view(field(info->event.description)),
                            view(c.severity)};
    const Section s{kShortLabels, count_of(kShortLabels), values, 1};
    return write_message(&s, 1, info->msg_size_limit, "short", "Calloc error for short msg.");
}

// Writes the base section, then one for the cards and one for the command outputs if there are
// any. The outputs are moved out of info and freed here even if the result is null, so a second
// call on the same info would not find them.
char *ch_build_long_text_msg(ch_notify_info *info) {
    if (info == nullptr) return nullptr;
    const Common c(*info);
    const ch_pf_sys_info &sys = info->sys_info;
    const ch_config_record &cfg = info->config;
    const Value base[] = {view(c.timestamp),
                          view(field(info->event.description)),
                          view(field(info->event.type)),
                          view(field(info->event.subtype)),
                          view(c.severity),
                          view(field(sys.product_family)),
                          view(c.device_id),
                          view(field(cfg.customer_id)),
                          view(field(cfg.contract_id)),
                          view(field(cfg.site_id)),
                          view(field(info->system_name)),
                          view(field(info->anonymous_marker)),
                          view(field(cfg.contact_email)),
                          view(field(cfg.phone_number)),
                          view(field(cfg.street_addr)),
                          view(field(sys.product_id)),
                          view(field(sys.serial_number)),
                          view(field(sys.part_number)),
                          view(field(sys.hardware_version)),
                          view(field(sys.software_version))};
    static_assert(std::size(base) == count_of(kBaseLabels));

    Section sections[3];
    size_t count = 0;
    sections[count++] = Section{kBaseLabels, count_of(kBaseLabels), base, 1};

    // A count without an array is treated as no cards.
    const size_t cards = info->cards != nullptr ? info->card_count : 0;
    Value *card_values = nullptr;
    if (cards != 0) {
        card_values = static_cast<Value *>(std::calloc(cards * count_of(kCardLabels), sizeof(Value)));
        if (card_values == nullptr) {
            // Not fatal: the message is built without the card section.
            CH_TRACE(MSG, ERROR, "Calloc failed for long text msg.");
        } else {
            for (size_t i = 0; i < cards; ++i) {
                const ch_pf_card_info &card = info->cards[i];
                const ch_pf_sys_info &m = card.info;
                Value *v = card_values + i * count_of(kCardLabels);
                v[0] = view(field(m.product_id));
                v[1] = view(field(m.serial_number));
                v[2] = view(field(m.part_number));
                v[3] = view(field(card.location));
                v[4] = view(field(m.hardware_version));
                v[5] = view(field(m.software_version));
                v[6] = view(field(m.oid));
                v[7] = view(field(m.system_object_id));
                v[8] = view(field(m.description));
            }
            sections[count++] = Section{kCardLabels, count_of(kCardLabels), card_values, cards};
        }
    }

    // The command and output texts move here from the attachments.
    const size_t outputs = info->attachments != nullptr ? info->attachment_count : 0;
    Value *output_values = nullptr;
    char **taken = nullptr;
    if (outputs != 0) {
        output_values = static_cast<Value *>(std::calloc(outputs * count_of(kOutputLabels), sizeof(Value)));
        // Two slots for each attachment: the name at 2 * i, the data at 2 * i + 1.
        taken = static_cast<char **>(std::calloc(outputs * 2, sizeof(char *)));
        // If either array is missing, the section is left out and the attachments keep their
        // texts. Both pointers go back to null so that the cleanup at the end does not free them
        // again.
        if (output_values == nullptr || taken == nullptr) {
            CH_TRACE(MSG, ERROR, "Calloc failed for long text msg.");
            std::free(output_values);
            std::free(taken);
            output_values = nullptr;
            taken = nullptr;
        } else {
            for (size_t i = 0; i < outputs; ++i) {
                ch_msg_attachment &a = info->attachments[i];
                taken[2 * i] = a.name;
                taken[2 * i + 1] = a.data;
                // The texts are freed at the end of this function, so the attachment must not go
                // on pointing at them.
                a.name = a.data = nullptr;
                Value *v = output_values + i * count_of(kOutputLabels);
                v[0] = owned(taken[2 * i]);
                v[1] = view("command output");
                v[2] = view("text/plain");
                v[3] = owned(taken[2 * i + 1]);
            }
            sections[count++] = Section{kOutputLabels, count_of(kOutputLabels), output_values, outputs};
        }
    }

    char *msg = write_message(sections, count, info->msg_size_limit, "long", "Calloc error for long text msg body");
    // Not before the message is written, as the output values point into these texts. Slots of
    // missing names or data are null, which free accepts.
    if (taken != nullptr) {
        for (size_t i = 0; i < outputs * 2; ++i) std::free(taken[i]);
    }
    std::free(taken);
    std::free(output_values);
    std::free(card_values);
    return msg;
}
