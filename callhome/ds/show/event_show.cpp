// Show texts of event signatures: their specs, qualifiers and correlation,
// and the debugging listing.
#include <strings.h>

#include <cstring>
#include <string>

#include "ds/model/validate.h"
#include "ds/queue_range.h"
#include "ds/show/out.h"
#include "ds/show/show.h"

namespace {

using wob::ds::in_queue;
using namespace wob::ds::show;

// Both pointers refer to string literals, so table entries own nothing.
struct TagName {
    const char *tag;
    const char *display;
};

// Searched from the top without regard to case. A tag needs an entry here only when its label
// should differ from the bare name: "ds:EventPeriod" reads "Event Periodic", for example.
constexpr TagName ds_event_tag_display_names[] = {
    {"ds:EventSeverity", "Event Severity"},
    {"ds:EventOccurs", "Event Occurs"},
    {"ds:SyslogPattern", "Syslog Pattern"},
    {"ds:SyslogSequence", "Syslog Sequence"},
    {"ds:SyslogTimeStamp", "Syslog Timestamp"},
    {"ds:SyslogFacility", "Syslog Facility"},
    {"ds:SyslogMnemonic", "Syslog Mnmonic"},
    {"ds:EventPeriod", "Event Periodic"},
    {"ds:SyslogPriority", "Syslog Priority"},
    {"ds:EventMaxrun", "Event Maxrun"},
    {"ds:EventRatelimit", "Event Ratelimit"},
    {"ds:OIRType", "Oir Type"},
    {"ds:TimerType", "Timer Type"},
    {"ds:TimerDetail", "Timer Detail"},
    {"ds:TimerName", "Timer Name"},
    {"ds:DiagCard", "Diag Card"},
    {"ds:DiagSubCard", "Diag Subcard"},
    {"ds:DiagNewFailure", "Diag New Failure"},
    {"ds:DiagActionNotify", "Diag Action Notify"},
    {"ds:DiagTestingType", "Diag Test Type"},
    {"ds:DiagTestName", "Diag Test Name"},
    {"ds:DiagTestId", "Diag Test ID"},
    {"ds:DiagConsecutiveFailure", "Diag Consecutive Failure"},
    {"ds:DiagPlatformAction", "Diag Platform Action"},
    {"ds:DiagEventType", "Diag Event Type"},
};

// The result points either into the table or into tag itself, so it must not be kept longer than
// tag.
const char *display_name(const char *tag) {
    for (const TagName &t : ds_event_tag_display_names)
        if (strcasecmp(t.tag, tag) == 0) return t.display;
    // An unlisted tag is shown without its prefix: "ds:Foo" gives "Foo", and a name without "ds:"
    // comes back whole.
    return std::strncmp(tag, "ds:", 3) == 0 ? tag + 3 : tag;
}



void heading(const Out &o, uint32_t steps, const char *label) {
    o.indent(steps);
    DS_SHOW(o, "%s:\n", label);
}

// "<", ">", "=" in that order, for the bits less, greater and equal.
std::string condition(uint32_t bits) {
    // The bits are 1 for less, 2 for equal and 4 for greater. The equal bit is tested last so that
    // 3 reads "<=" and 6 reads ">="; 5 gives "<>" and 0 an empty string.
    std::string c;
    if (bits & 1) c += '<';
    if (bits & 4) c += '>';
    if (bits & 2) c += '=';
    return c;
}

// Nesting is shown by indentation alone: steps for the heading, one more for its parts and two
// more for their fields.
void qualifier_show(const Out &o, uint32_t steps, const ds_event_qualify_t &q) {
    heading(o, steps, "Event Qualifier");
    for (const ds_cmp_val_t *v : in_queue<ds_cmp_val_t>(&q.cmp_vals)) {
        heading(o, steps + 1, "Compare Values");
        o.field(steps + 2, "Value", written(v->value));
        o.field(steps + 2, "Condition", condition(static_cast<uint32_t>(v->oper)).c_str());
        o.field(steps + 2, "Compared Value", written(v->cmp_value));
        o.field(steps + 2, "Value type", call_home_ds_cmp_val_type2str(v->value_type));
    }
    // The groups are shown under the command because they work on its output; without a command
    // the qualifier run does not use them either.
    if (q.cmd != nullptr) {
        o.field(steps + 1, "Command", written(q.cmd));
        for (const ds_regexp_group_t *g : in_queue<ds_regexp_group_t>(&q.regexp_groups)) {
            o.field(steps + 1, "REGEXP", g->pattern);
            // 0 sets no limit on the rounds in ds_regexp_repeat_match, hence "all".
            const std::string rounds = g->match_rounds == 0 ? "all" : std::to_string(g->match_rounds);
            o.field(steps + 1, "Match Round", rounds.c_str());
            for (uint32_t i = 0; i < g->var_cnt && i < DS_REGEXP_VAR_MAX; ++i) {
                const ds_regexp_var_t *v = g->vars[i];
                if (v == nullptr) continue;
                // A variable may have no name: its value then reaches no text, but its index and
                // condition still count in the match, so they are shown.
                if (v->var.name[0] != '\0') o.field(steps + 2, "Var Name", v->var.name);
                o.field(steps + 2, "Index", v->index_text);
                // An operator of 0 means there is no condition, and the compared value and type
                // would say nothing.
                if (v->oper != 0) {
                    o.field(steps + 2, "Condition", condition(static_cast<uint32_t>(v->oper)).c_str());
                    o.field(steps + 2, "Compared value", written(v->cmp_value));
                    o.field(steps + 2, "Value type", call_home_ds_cmp_val_type2str(v->value_type));
                }
            }
        }
    }
    o.put("\n");
}

void correlation_show(const Out &o, uint32_t steps, const ds_event_sig_t &s) {
    const qel_queue *corr = &s.multi_spec.corr_queue;
    // A correlation joins events, so it takes at least two specs and two entries to show one.
    if (s.spec_cnt < 2 || queue_size(corr) < 2) return;
    o.indent(steps);
    DS_SHOW(o, "%-16s: ", "Correlation");
    bool first = true;
    for (const ds_corr_entry_t *c : in_queue<ds_corr_entry_t>(corr)) {
        // The first entry has nothing before it to be joined to, so its operator is not looked at.
        // Entries A, B with "and" and C with "or" read "A and B or C".
        if (first) {
            o.put(c->event_tag);
            first = false;
            continue;
        }
        // Indexed by the operator, so DS_CORR_OPER_AND to DS_CORR_OPER_AND_NOT must keep the
        // values 1 to 3 in the order of these words. Slot 0 is null and must not reach the format.
        static constexpr const char *kJoin[] = {nullptr, "and", "or", "andnot"};
        // Has to come before the table is indexed. An operator outside the range ends the list
        // there, and the line is still closed below.
        if (c->oper < DS_CORR_OPER_AND || c->oper > DS_CORR_OPER_AND_NOT) break;
        DS_SHOW(o, " %s %s", kJoin[c->oper], c->event_tag);
    }
    o.put("\n\n");
}

void info_event_sig_show(const Out &o, const ds_event_sig_t &s) {
    DS_SHOW(o, "    index:%-2d, trigger event: type:%-10s\n", s.index, call_home_ds_event_format2str(s.format));
    DS_SHOW(o, "    event count:%-8d\n", queue_size(&s.entries));
    for (const ds_event_entry_t *e : in_queue<ds_event_entry_t>(&s.entries))
        DS_SHOW(o, "            tag:%s, eid:%d, <%s,%s>, severity %d\n", e->etag, static_cast<int>(e->active.event_id),
                e->spec.event_type, e->spec.event_subtype, static_cast<int>(e->spec.event_severity));
    DS_SHOW(o, "    correlation count:%-8d\n", queue_size(&s.multi_spec.corr_queue));
    for (const ds_corr_entry_t *c : in_queue<ds_corr_entry_t>(&s.multi_spec.corr_queue))
        DS_SHOW(o, "            tag:%s, operation:%d\n", c->event_tag, static_cast<int>(c->oper));
    o.put("    event tcl:not exist\n");
    // The flag decides whether there is a qualifier; its queues and command are not read when it
    // is not set.
    if ((s.flags & DS_EVENT_SIG_QUALIFIER) == 0) {
        o.put("    qualifier: not exist\n");
    } else {
        const ds_event_qualify_t &q = s.qualify;
        o.put("    compare values:\n");
        // The listing shows operands in expanded form and operators as raw hexadecimal bits, where
        // the user's view has the written text and signs: "<=" is 3 here.
        for (const ds_cmp_val_t *v : in_queue<ds_cmp_val_t>(&q.cmp_vals))
            DS_SHOW(o, "      value:%s, condition:%-6x, compared value:%s, value type:%d\n", expanded(v->value),
                    static_cast<unsigned>(v->oper), expanded(v->cmp_value), v->value_type);
        if (q.cmd == nullptr) {
            o.put("    qualifier cli: not exist\n");
        } else {
            DS_SHOW(o, "    qualifier cli:%-15s, maxrun:%-8d\n", expanded(q.cmd), q.maxrun);
            for (const ds_regexp_group_t *g : in_queue<ds_regexp_group_t>(&q.regexp_groups)) {
                DS_SHOW(o, "    regexp var group: match round %d\n", g->match_rounds);
                // Bounded by the array as well as by the count, so a count that is too large
                // cannot lead past vars.
                for (uint32_t i = 0; i < g->var_cnt && i < DS_REGEXP_VAR_MAX; ++i) {
                    const ds_regexp_var_t *v = g->vars[i];
                    if (v == nullptr) continue;
                    DS_SHOW(o,
                            "      regexp var name:%-12s, compared value:%s, value type:%d, condition:%-6x, "
                            "index:%-6s\n",
                            v->var.name, expanded(v->cmp_value), v->value_type, static_cast<unsigned>(v->oper),
                            v->index_text);
                }
            }
        }
    }
    // The count comes from the queue, so an empty list still prints its line, with 0 and nothing
    // after it.
    DS_SHOW(o, "    atag count:%-8d, list: ", queue_size(&s.atags));
    for (const ds_atag_t *a : in_queue<ds_atag_t>(&s.atags)) DS_SHOW(o, "%s, ", a->atag);
    o.put("\n");
}

}  // namespace

extern "C" {

void call_home_ds_event_spec_show(char **text, ch_output_buffer *ob, const ds_event_sig_t *event_sig,
                                  uint32_t levels) {
    if (event_sig == nullptr) return;
    const Out o{text, ob};
    // spec_cnt is held to the size of the specs array, so a larger count shows the first
    // DS_EVENT_SPEC_MAX specs.
    for (uint32_t i = 0; i < event_sig->spec_cnt && i < DS_EVENT_SPEC_MAX; ++i) {
        const ds_event_spec_t &spec = event_sig->specs[i];
        if (spec.etag[0] != '\0') o.field(levels, "Event Tag", spec.etag);
        o.field(levels, "Type", spec.type);
        // The tags come in queue order, under their display names and with the values as written.
        for (const ds_event_tag_t *t : in_queue<ds_event_tag_t>(&spec.tags))
            o.field(levels, display_name(t->name), written(t->value));
        o.put("\n");
    }
}

void call_home_ds_content_event_show(char **text, ch_output_buffer *ob, const ds_content_t *content) {
    if (content == nullptr) return;
    const Out o{text, ob};
    o.put("Event:\n");
    // Cut to the array's size once, so the layout choice and the loop below work with the same
    // number.
    const uint32_t count = content->event_sig_cnt < DS_EVENT_SIG_MAX ? content->event_sig_cnt : DS_EVENT_SIG_MAX;
    // A single signature is shown flat, at one step and without a numbered heading. From two on,
    // each gets a heading at step 1 and its details move to step 2.
    const uint32_t steps = count >= 2 ? 2 : 1;
    for (uint32_t i = 0; i < count; ++i) {
        const ds_event_sig_t &s = content->event_sigs[i];
        if (count >= 2) {
            o.indent(1);
            // Numbers shown to the user start at 1, while the array starts at 0.
            DS_SHOW(o, "Event Signature %u:\n", i + 1);
        }
        // The label is printed by hand because several tags share its line; without tags the line
        // is left out.
        if (!queue_empty(&s.atags)) {
            o.indent(steps);
            DS_SHOW(o, "%-16s: ", "Action Tag");
            for (const ds_atag_t *a : in_queue<ds_atag_t>(&s.atags)) DS_SHOW(o, "%s ", a->atag);
            o.put("\n");
        }
        call_home_ds_event_spec_show(text, ob, &s, steps);
        // Without the flag the qualifier is passed over entirely, so no empty heading appears.
        if ((s.flags & DS_EVENT_SIG_QUALIFIER) != 0) qualifier_show(o, steps, s.qualify);
        correlation_show(o, steps, s);
    }
}

void call_home_ds_info_event_show(char **text, ch_output_buffer *ob, const ds_content_t *content) {
    if (content == nullptr) return;
    const Out o{text, ob};
    // Lists the signatures in array order with no heading between them; each one starts with its
    // own index line.
    for (uint32_t i = 0; i < content->event_sig_cnt && i < DS_EVENT_SIG_MAX; ++i)
        info_event_sig_show(o, content->event_sigs[i]);
}

}  // extern "C"
