// The six composers from a signature's event types to event-manager
// subscriptions, and the tag tables of the four that read tags.
#include "ds/event/translate.h"

#include <strings.h>

#include <wob/ch_pf_event.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>
#include <wob/fh_xml.h>

#include <cstring>
#include <string_view>

#include "ds/model/info.h"
#include "ds/queue_range.h"
#include "ds/vars/vars.h"

namespace {

// At most max characters of text into dst, the rest of it zero.
template <size_t N>
void put(char (&dst)[N], std::string_view text, size_t max = N - 1) {
    // max must stay below N so that the zero fill leaves a terminator; the default N - 1 ensures
    // it. Longer text is cut without notice: with a max of 7, "12345678" is stored as "1234567".
    const size_t n = text.size() < max ? text.size() : max;
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, N - n);
}

// A tag without a value, or with one not yet expanded, reads as empty text. The view points into
// the variable's own string and is valid only as long as that string is.
std::string_view value_of(const ds_event_tag_t *tag) {
    const ds_tag_var_t *v = tag->value;
    return v != nullptr && v->expanded != nullptr ? std::string_view(v->expanded) : std::string_view();
}

// Event-spec tags are stored escaped; the event manager matches the raw
// message, so a pattern's written pieces get their five entities back. The
// values substituted into it are the operator's as they are.
struct Decoded {
    char *dst;
    size_t max;
    size_t w = 0;
};

// Called once for each piece of a value; the write position lives in the context, so the pieces
// join up in dst. Only written pieces are decoded, and an entity is recognized only when it lies
// whole within one piece. The limit counts characters after decoding, so an entity uses up one.
void decode_piece(void *context, const char *piece, size_t length, bool written) {
    auto &d = *static_cast<Decoded *>(context);
    const std::string_view text(piece, length);
    for (size_t i = 0; i < text.size() && d.w < d.max;) {
        bool replaced = false;
        if (written && text[i] == '&') {
            for (int e = 0; e < 5; ++e) {
                const std::string_view ent = fh_xml_entity[e];
                if (text.substr(i, ent.size()) == ent) {
                    // Both tables are read with the same index, so their orders must agree. The
                    // character put out is not scanned again: an escaped ampersand followed by
                    // "lt;" comes out as the text of an entity and is not decoded a second time.
                    d.dst[d.w++] = fh_xml_delimiters[e];
                    i += ent.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) d.dst[d.w++] = text[i++];
    }
}

template <size_t N>
void put_decoded(char (&dst)[N], const ds_event_tag_t *tag, size_t max) {
    Decoded d{dst, max};
    // Without an expanded value nothing is written, w stays 0 and the whole field becomes zero. As
    // in put, max must be below N to leave room for the terminator.
    if (tag->value != nullptr && tag->value->expanded != nullptr) ds_tag_var_each_piece(tag->value, decode_piece, &d);
    std::memset(dst + d.w, 0, N - d.w);
}

uint32_t severity_of(std::string_view text) {
    char name[64];
    // The lookup gets a terminated copy, cut at 63 characters.
    put(name, text);
    return ch_get_event_severity_from_str(name);
}

const char *id_of(const ds_event_sig_t *s) {
    return s->content != nullptr && s->content->owner != nullptr ? s->content->owner->id : "";
}

void begin(ch_event_spec *spec, const ds_event_spec_composer_t *row) {
    // Entries are translated again when an event signature is registered anew, so everything from
    // the earlier translation is wiped first. Fields for which no tag is given therefore stay zero
    // or keep the row's type and subtype.
    std::memset(spec, 0, sizeof *spec);
    put(spec->event_type, row->em_type, 31);
    put(spec->event_subtype, row->em_subtype, 31);
}

void done(const ch_event_spec *spec) {
    CH_TRACE(DS, TRACE,
             "Compose event spec done, event <%s,%s>, subscribe type %d, severity %d, param \"%s\", expand \"%s\"",
             spec->event_type, spec->event_subtype, spec->event_subscribed_type, spec->event_severity,
             spec->event_param, spec->event_expand_part);
}

// Each tag of the event spec with its id in the table, in order: 0, or 1015 at a
// tag that is not there (those before it applied).
template <size_t N, typename F>
int each_tag(const ds_event_spec_t *spec, const ds_spec_tag_t (&table)[N], F &&apply) {
    // Tag names are compared exactly, including case. A tag that occurs twice is applied twice,
    // and since the composers overwrite their fields, the later one wins.
    for (ds_event_tag_t *tag : wob::ds::in_queue<ds_event_tag_t>(&spec->tags)) {
        const ds_spec_tag_t *row = nullptr;
        for (const ds_spec_tag_t &r : table)
            if (std::strcmp(r.name, tag->name) == 0) row = &r;
        if (row == nullptr) {
            CH_TRACE(DS, ERROR, "unrecognized event spec tag \"%s\"", tag->name);
            return 1015;
        }
        // An id of 0 marks a known tag that has no effect here; it is skipped, whereas an unknown
        // name fails the whole event spec.
        if (row->id == 0) {
            CH_TRACE(DS, TRACE, "Tag \"%s\" not supported", tag->name);
            continue;
        }
        apply(row->id, value_of(tag), tag);
    }
    return 0;
}

// Each tag of an event spec whose table holds the one name: 0, or 1015 at any
// other tag.
template <typename F>
int each_of_one(const ds_event_spec_t *spec, const char *name, F &&apply) {
    // Unlike each_tag, this looks at no table id, so a tag listed with id 0 still reaches apply.
    for (ds_event_tag_t *tag : wob::ds::in_queue<ds_event_tag_t>(&spec->tags)) {
        if (std::strcmp(tag->name, name) != 0) {
            CH_TRACE(DS, ERROR, "unrecognized event spec tag \"%s\"", tag->name);
            return 1015;
        }
        apply(value_of(tag));
    }
    return 0;
}

}  // namespace

extern "C" {

// The ids have meaning only within their own table and must match the cases of the composer that
// reads it: 1 is the severity here but the timer type in ds_timer_spec_tags. A row given a new id
// has no effect until its composer handles that id.
const ds_spec_tag_t ds_syslog_spec_tags[] = {
    {"ds:EventSeverity", 1},   {"ds:SyslogPattern", 2},   {"ds:SyslogSequence", 3},
    {"ds:SyslogTimeStamp", 4}, {"ds:SyslogFacility", 5},  {"ds:SyslogMnemonic", 6},
    {"ds:EventOccurs", 0},     {"ds:EventPeriod_sec", 0}, {"ds:EventPeriod_msec", 0},
    {"ds:SyslogPriority", 0}};
const ds_spec_tag_t ds_inventory_spec_tags[] = {{"ds:OIRType", 0}};
const ds_spec_tag_t ds_env_spec_tags[] = {{"ds:EventSeverity", 0}};
const ds_spec_tag_t ds_timer_spec_tags[] = {{"ds:TimerType", 1}, {"ds:TimerDetail", 2}, {"ds:TimerName", 0}};

static int syslog_event_spec_compose(const ds_event_spec_t *spec, ds_event_entry_t *entry,
                                     const ds_event_spec_composer_t *row) {
    ch_event_spec *out = &entry->spec;
    begin(out, row);
    // The fields are collected first and joined after the loop, because the tags may come in any
    // order and some may be absent; those stay empty.
    ch_pf_syslog_expand fields{};
    const int rc = each_tag(spec, ds_syslog_spec_tags, [&](int32_t id, std::string_view v, const ds_event_tag_t *tag) {
        switch (id) {
        case 1: out->event_severity = severity_of(v); break;
        // The pattern is taken from the tag and not from v: the expanded text no longer shows
        // which parts were written and which were substituted, and only the written parts may be
        // decoded.
        case 2: put_decoded(out->event_param, tag, 127); break;
        case 3: put(fields.seq, v, 7); break;
        case 4: put(fields.ts, v, 63); break;
        case 5: put(fields.fac, v, 63); break;
        case 6: put(fields.mne, v, 63); break;
        default: break;
        }
    });
    if (rc != 0) return rc;
    ch_pf_syslog_compose_event_expand(out->event_expand_part, &fields);
    done(out);
    return 0;
}

// "ds:OIRType" is read here though its table id is 0: the table only says
// which tags an inventory event spec may carry.
static int inventory_event_spec_compose(const ds_event_spec_t *spec, ds_event_entry_t *entry,
                                        const ds_event_spec_composer_t *row) {
    ch_event_spec *out = &entry->spec;
    begin(out, row);
    int oir_type = 0;
    const int rc = each_of_one(spec, ds_inventory_spec_tags[0].name, [&](std::string_view v) {
        // The length is compared first, so a mere prefix such as "insert" does not match and the
        // comparison stays within the view. Case is ignored. Any other value gives 0 and is not an
        // error.
        auto is = [&](const char *w) { return v.size() == std::strlen(w) && strncasecmp(v.data(), w, v.size()) == 0; };
        oir_type = is("insertion") ? 1 : is("removal") ? 2 : 0;
    });
    if (rc != 0) return rc;
    ch_pf_inventory_compose_event_expand(out->event_expand_part, &oir_type);
    done(out);
    return 0;
}

static int env_event_spec_compose(const ds_event_spec_t *spec, ds_event_entry_t *entry,
                                  const ds_event_spec_composer_t *row) {
    ch_event_spec *out = &entry->spec;
    begin(out, row);
    // The severity is read although its table id is 0, since each_of_one goes by the name alone.
    // Without the tag the severity stays 0.
    const int rc = each_of_one(spec, ds_env_spec_tags[0].name,
                               [&](std::string_view v) { out->event_severity = severity_of(v); });
    if (rc != 0) return rc;
    done(out);
    return 0;
}

static int timer_event_spec_compose(const ds_event_spec_t *spec, ds_event_entry_t *entry,
                                    const ds_event_spec_composer_t *row) {
    ch_event_spec *out = &entry->spec;
    begin(out, row);
    const int rc = each_tag(spec, ds_timer_spec_tags, [&](int32_t id, std::string_view v, const ds_event_tag_t *) {
        // The timer type replaces the empty subtype from the composer row. The timer detail is
        // copied as it is, without a check of its form.
        if (id == 1) put(out->event_subtype, v, 31);
        if (id == 2) put(out->event_param, v, 127);
    });
    if (rc != 0) return rc;
    static const char *const kTimers[] = {"cron", "countdown", "watchdog", "absolute"};
    bool known = false;
    // The check runs after all tags, so it also catches a missing timer type, whose subtype is
    // still empty. The comparison is exact: "cron" passes, "Cron" ends in 1016.
    for (const char *t : kTimers) known = known || std::strcmp(out->event_subtype, t) == 0;
    if (!known) return 1016;
    done(out);
    return 0;
}

static int configuration_event_spec_compose(const ds_event_spec_t *, ds_event_entry_t *entry,
                                            const ds_event_spec_composer_t *row) {
    // The tags of a configuration event spec are not looked at, so none of them can cause a 1015.
    begin(&entry->spec, row);
    done(&entry->spec);
    return 0;
}

static int immediate_event_spec_compose(const ds_event_spec_t *, ds_event_entry_t *entry,
                                        const ds_event_spec_composer_t *row) {
    begin(&entry->spec, row);
    // An immediate event is subscribed as a countdown timer, with the type and subtype from its
    // row and "1" as the parameter. Its tags are not read.
    put(entry->spec.event_param, "1");
    done(&entry->spec);
    return 0;
}

// Each composer receives its own row, which is how begin learns the event manager's type and
// subtype. Two rows share "ch_em_timer": the periodic one leaves the subtype to its tag, the
// immediate one fixes it.
const ds_event_spec_composer_t ds_event_spec_composers[6] = {
    {"syslog", "syslog", "", syslog_event_spec_compose},
    {"oir", "inventory", "delta", inventory_event_spec_compose},
    {"environment", "environment", "", env_event_spec_compose},
    {"periodic", "ch_em_timer", "", timer_event_spec_compose},
    {"configuration", "configuration", "delta", configuration_event_spec_compose},
    {"immediate", "ch_em_timer", "countdown", immediate_event_spec_compose},
};

const ds_event_spec_composer_t *event_spec_composer_find(const char *type) {
    if (type == nullptr) return nullptr;
    for (const ds_event_spec_composer_t &row : ds_event_spec_composers)
        if (strcasecmp(row.ds_type, type) == 0) return &row;
    return nullptr;
}

int call_home_ds_event_spec_translate(ds_event_sig_t *event_sig) {
    if (event_sig == nullptr) return 1010;
    CH_TRACE(DS, TRACE, "translate event spec for DS \"%s\"", id_of(event_sig));
    const uint32_t entries = static_cast<uint32_t>(qel_queue_size(&event_sig->entries));
    // Specs and entries are paired by position alone, so the counts have to agree before the loop
    // starts. The upper bound keeps the index i within specs.
    if (event_sig->spec_cnt != entries || event_sig->spec_cnt > DS_EVENT_SPEC_MAX) {
        CH_TRACE(DS, ERROR, "event spec cnt %d not equal to event entry cnt %d", event_sig->spec_cnt, entries);
        return 1010;
    }
    uint32_t i = 0;
    for (ds_event_entry_t *entry : wob::ds::in_queue<ds_event_entry_t>(&event_sig->entries)) {
        const ds_event_spec_t *spec = &event_sig->specs[i++];
        const ds_event_spec_composer_t *row = event_spec_composer_find(spec->type);
        if (row == nullptr) {
            CH_TRACE(DS, ERROR, "could not find event spec composers for event type \"%s\"", spec->type);
            return 1009;
        }
        const int rc = row->compose(spec, entry, row);
        if (rc != 0) return rc;
        // This is set after compose because begin clears the whole record. It goes by the event
        // manager's type, so only the syslog row yields a pattern subscription.
        entry->spec.event_subscribed_type = std::strcmp(entry->spec.event_type, "syslog") == 0
                                                ? CH_SUBSCRIBED_PATTERN
                                                : CH_SUBSCRIBED_NORMAL;
    }
    return 0;
}

}  // extern "C"
