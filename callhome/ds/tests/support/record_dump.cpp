/*
 * Writes a parsed signature record as text lines and checks the bookkeeping of the texts in it. A
 * single walk serves both: it prints the record in a fixed order and collects a pointer to each
 * text it prints. dump_record returns the lines, while audit_texts drops them and compares the
 * collected pointers with the content's own text list. A text field added to the record must
 * therefore be printed through text(), or the audit will report its list entry as belonging to no
 * field.
 */
#include "record_dump.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "ds/model/action.h"

namespace wob::ds::test {
namespace {

// Visits a queue from its head, numbering from 0. The caller names the element type, which nothing
// checks, and the next element is looked up after f returns, so f must leave the current one in
// place.
template <typename T, typename F>
void each(const qel_queue &q, F &&f) {
    size_t i = 0;
    for (void *e = qel_queue_peek_head(const_cast<qel_queue *>(&q)); e != nullptr; e = qel_queue_get_next(e))
        f(i++, static_cast<const T *>(e));
}

// A text with its control characters written as \xNN.
std::string shown(const char *text) {
    std::string out;
    // A null pointer is shown as an empty text.
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        // Going through unsigned char keeps bytes of 0x80 and above, such as those of UTF-8, out
        // of the control range; they are copied as they are. A newline becomes \x0a, so it cannot
        // break a dump line.
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
    }
    return out;
}

// One walk over the record: its lines, and every text met on the way.
class Walk {
public:
    explicit Walk(const ds_info_t *info) : info_(info) {}

    std::string run() {
        header();
        // Without content just the header's lines come out, and no text is collected.
        const ds_content_t *c = info_->content;
        if (c == nullptr) return out_.str();
        each<ds_prompt_var_t>(c->prompt_vars, [&](size_t i, const ds_prompt_var_t *p) { prompt(i, p); });
        each<ds_syslog_var_t>(c->syslog_vars, [&](size_t i, const ds_syslog_var_t *v) {
            line("syslog[" + std::to_string(i) + "]") << " pattern=\"" << v->pattern << "\" sig=" << v->event_sig_idx
                                                      << " etag=" << v->etag << " name=" << v->var.name
                                                      << " kind=" << v->var.kind << "\n";
        });
        line("event_sigs") << " count=" << c->event_sig_cnt << "\n";
        // Every slot, in use or not: what lies beyond the count is the
        // record's too.
        for (int s = 0; s < DS_EVENT_SIG_MAX; ++s) event_sig(s, &c->event_sigs[s]);
        each<ds_action_t>(c->actions.queue, [&](size_t i, const ds_action_t *a) { action("action[" + std::to_string(i) + "]", a); });
        action("prereq", &c->prereq);
        action("postreq", &c->postreq);
        line("cur_script") << " " << script_place() << "\n";
        return out_.str();
    }

    // Empty until run() has been called. The pointers belong to the record and are good only as
    // long as it lives; a text met in two fields stands here twice, which the audit relies on.
    const std::vector<const ds_tag_var_t *> &texts() const { return texts_; }

private:
    // Hands back the one output stream after writing the path, so the caller goes on with the same
    // line and must end it.
    std::ostream &line(const std::string &path) { return out_ << path; }

    // Notes the text for the audit and returns its printed form. It builds that form in a stream
    // of its own, so it can be called while a line of the dump is half written.
    std::string text(const ds_tag_var_t *t) {
        if (t == nullptr) return "null";
        texts_.push_back(t);
        std::ostringstream s;
        s << '"' << shown(t->written) << "\"{kind=" << t->kind << ",use=" << t->use
          << ",refs=" << t->ref_cnt << "}";
        return s.str();
    }

    void header() {
        const ds_info_t *i = info_;
        line("info") << " id=" << i->id << " name=\"" << i->name << "\" version=\"" << i->version << "\" signer="
                     << i->signer_type << " scope=" << i->scope << " stage=" << i->parse_stage
                     << " exec_limit=" << i->exec_limit << " content_type=" << i->content_type << "\n";
        // A missing text is written as a bare null and an empty one as two quotes, so the two can
        // be told apart.
        line("functionality") << " " << (i->functionality != nullptr ? std::string("\"") + i->functionality + "\"" : "null")
                              << "\n";
        if (const ds_content_t *c = i->content) {
            char flags[16];
            std::snprintf(flags, sizeof flags, "0x%x", c->flags);
            line("content") << " flags=" << flags << " refs_total=" << c->refs_total
                            << " tag_refs_total=" << c->tag_refs_total << " texts=" << qel_queue_size(const_cast<qel_queue *>(&c->texts))
                            << " actions_prepared=" << (c->actions.owner != nullptr) << "\n";
        }
    }

    void prompt(size_t i, const ds_prompt_var_t *p) {
        std::ostream &o = line("prompt[" + std::to_string(i) + "]");
        o << " prompt=\"" << p->prompt << "\" type=" << p->type << " range_text=\"" << p->range_text << "\" range=";
        // Ranges are joined by commas: starts 1 and 7 with ends 5 and 9 give 1..5,7..9.
        for (uint32_t r = 0; r < p->range.count; ++r) o << (r > 0 ? "," : "") << p->range.start[r] << ".." << p->range.end[r];
        o << " regexp=\"" << p->regexp << "\" name=" << p->var.name << " kind=" << p->var.kind << " value=\""
          << p->var.value << "\"\n";
    }

    void event_sig(int s, const ds_event_sig_t *es) {
        const std::string at = "sig[" + std::to_string(s) + "]";
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%x", es->flags);
        line(at) << " specs=" << es->spec_cnt << " multi=" << int{es->multi} << " flags=" << flags
                 << " occurs=" << es->multi_spec.occurs << " period_start=\"" << es->multi_spec.period_start
                 << "\" period=" << es->multi_spec.period << " delay=" << es->multi_spec.delay
                 << " maxrun=" << es->qualify.maxrun << "\n";
        for (int p = 0; p < DS_EVENT_SPEC_MAX; ++p) {
            const ds_event_spec_t &sp = es->specs[p];
            const bool empty = sp.etag[0] == '\0' && sp.type[0] == '\0' && sp.subtype[0] == '\0' &&
                               qel_queue_size(const_cast<qel_queue *>(&sp.tags)) == 0;
            // A slot is left out only when it is both empty and beyond the count. With spec_cnt 1,
            // an empty slot 0 is still printed, and so is a slot 2 that holds nothing but a type.
            if (empty && static_cast<uint32_t>(p) >= es->spec_cnt) continue;
            const std::string sat = at + ".spec[" + std::to_string(p) + "]";
            line(sat) << " etag=" << sp.etag << " type=" << sp.type << " subtype=" << sp.subtype << "\n";
            each<ds_event_tag_t>(sp.tags, [&](size_t i, const ds_event_tag_t *t) {
                // A tag without a text prints null here and 99 as its sig.
                const std::string v = text(t->value);
                line(sat + ".tag[" + std::to_string(i) + "]")
                    << " " << t->name << "=" << v << " sig=" << (t->value != nullptr ? t->value->event_sig_idx : 99) << "\n";
            });
        }
        each<ds_event_entry_t>(es->entries, [&](size_t i, const ds_event_entry_t *e) {
            line(at + ".entry[" + std::to_string(i) + "]") << " etag=" << e->etag << "\n";
        });
        each<ds_corr_entry_t>(es->multi_spec.corr_queue, [&](size_t i, const ds_corr_entry_t *e) {
            line(at + ".corr[" + std::to_string(i) + "]")
                << " etag=" << e->event_tag << " oper=" << e->oper << " threshold=" << e->threshold << "\n";
        });
        each<ds_atag_t>(es->atags, [&](size_t i, const ds_atag_t *t) {
            line(at + ".atag[" + std::to_string(i) + "]") << " " << t->atag << "\n";
        });
        const ds_event_qualify_t &q = es->qualify;
        if (q.cmd != nullptr) line(at + ".cmd") << " " << text(q.cmd) << "\n";
        each<ds_cmp_val_t>(q.cmp_vals, [&](size_t i, const ds_cmp_val_t *cv) {
            const std::string v = text(cv->value), cmp = text(cv->cmp_value);
            line(at + ".cmp[" + std::to_string(i) + "]")
                << " value=" << v << " cmp=" << cmp << " type=" << cv->value_type << " oper=" << cv->oper << "\n";
        });
        each<ds_regexp_group_t>(q.regexp_groups, [&](size_t i, const ds_regexp_group_t *g) {
            const std::string gat = at + ".group[" + std::to_string(i) + "]";
            line(gat) << " pattern=\"" << g->pattern << "\" parens=" << g->paren_cnt << " rounds=" << g->match_rounds
                      << " vars=" << g->var_cnt << "\n";
            // The second bound keeps the loop within DS_REGEXP_VAR_MAX slots even if the count is
            // larger; the count itself is printed unchanged above.
            for (uint32_t v = 0; v < g->var_cnt && v < DS_REGEXP_VAR_MAX; ++v) {
                const ds_regexp_var_t *rv = g->vars[v];
                std::ostream &o = line(gat + ".var[" + std::to_string(v) + "]");
                o << " name=" << rv->var.name << " kind=" << rv->var.kind << " index=\"" << rv->index_text << "\" idx=";
                // The list ends at the first 0 or after 20 entries: 1, 3, 0 prints as 1,3.
                for (int k = 0; k < 20 && rv->paren_idx[k] != 0; ++k) o << (k > 0 ? "," : "") << rv->paren_idx[k];
                const std::string cmp = text(rv->cmp_value);
                o << " single=" << int{rv->single} << " cmp=" << cmp << " type=" << rv->value_type << " oper=" << rv->oper
                  << "\n";
            }
        });
    }

    void element(const std::string &at, const ds_action_element_t *e) {
        const std::string t = text(e->text), v = text(e->value);
        line(at) << " " << ds_element_type2str(e->kind) << " text=" << t << " exec=" << e->executions
                 << " interval=" << e->interval << " rerun=" << int{e->rerun} << " label=" << e->label
                 << " regexp=\"" << e->regexp << "\" oper=" << e->oper << " value=" << v << " vtype=" << e->value_type
                 << " goto=" << e->goto_label << " false_goto=" << e->false_goto << " done=" << e->done
                 << " expect=\"" << e->expect << "\" ctrl=" << int{e->ctrl_chars} << " remove=" << int{e->remove}
                 << " dest=" << e->dest << " placeholder=" << int{e->placeholder} << "\n";
    }

    void elements(const std::string &at, const qel_queue &q) {
        each<ds_action_element_t>(q, [&](size_t i, const ds_action_element_t *e) {
            element(at + ".element[" + std::to_string(i) + "]", e);
        });
    }

    // The kind decides which part is read, and the other parts are not touched. Each branch ends
    // the action's own line before it prints elements, since these begin lines of their own; a
    // kind not handled here gets the first line alone.
    void action(const std::string &at, const ds_action_t *a) {
        std::ostream &o = line(at);
        o << " " << call_home_ds_action_type2str(a->kind) << " atag=" << a->atag;
        switch (a->kind) {
        case DS_ACTION_CALLHOME: {
            const ds_callhome_part_t &p = a->part.callhome;
            const std::string to = text(p.email_to), sr = text(p.attach_sr), d = text(p.desc);
            o << " severity=" << p.severity << " suppress=" << int{p.suppress} << " email_to=" << to
              << " attach_sr=" << sr << " desc=" << d << "\n";
            elements(at, p.elements);
            break;
        }
        case DS_ACTION_EMAILTO: {
            const ds_emailto_part_t &p = a->part.emailto;
            const std::string to = text(p.dest), sr = text(p.attach_sr), s = text(p.subject);
            o << " severity=" << p.severity << " dest=" << to << " attach_sr=" << sr << " subject=" << s << "\n";
            elements(at, p.elements);
            break;
        }
        case DS_ACTION_CMD:
            o << "\n";
            elements(at, a->part.cmd.elements);
            each<ds_repeat_cmd_t>(a->part.cmd.repeats, [&](size_t i, const ds_repeat_cmd_t *g) {
                // Paths nest, so an element of a group reads like action[0].repeat[1].element[2].
                const std::string gat = at + ".repeat[" + std::to_string(i) + "]";
                line(gat) << " name=" << g->name << "\n";
                elements(gat, g->elements);
            });
            break;
        case DS_ACTION_SCRIPT: {
            const ds_script_t &s = a->part.script;
            const std::string t = text(s.text);
            o << " type=" << s.type << " name=" << s.name << " ds_id=" << s.ds_id << " return=" << int{s.return_control}
              << " text=" << t << "\n";
            break;
        }
        case DS_ACTION_MSG:
            o << "\n";
            elements(at, a->part.msg.elements);
            break;
        default:
            o << "\n";
            break;
        }
    }

    // Finds the current script by comparing addresses, without reading through the pointer. The
    // answer is "none" for null, the action's place in the queue, or "elsewhere" when no queued
    // script action holds it, as for one in prereq or postreq. The content must not be null.
    std::string script_place() const {
        if (info_->cur_script == nullptr) return "none";
        std::string found = "elsewhere";
        each<ds_action_t>(info_->content->actions.queue, [&](size_t i, const ds_action_t *a) {
            if (a->kind == DS_ACTION_SCRIPT && &a->part.script == info_->cur_script) found = "action[" + std::to_string(i) + "]";
        });
        return found;
    }

    const ds_info_t *info_;
    std::ostringstream out_;
    std::vector<const ds_tag_var_t *> texts_;
};

}  // namespace

// Counts references by its own scan, so that the audit has a figure independent of the record's. A
// reference is $ds_ in either case followed by letters, digits or underscores: "$ds_ab-$DS_x"
// gives 2, and a bare "$ds_" counts as well.
unsigned reference_count(const std::string &text) {
    unsigned n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$') continue;
        size_t j = i + 1;
        if (text.size() - j < 3 || std::tolower(static_cast<unsigned char>(text[j])) != 'd' ||
            std::tolower(static_cast<unsigned char>(text[j + 1])) != 's' || text[j + 2] != '_')
            continue;
        size_t k = j + 3;
        while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) ++k;
        // The length includes "ds_", so 12 characters after it still count and 13 do not.
        if (k - j > 15) continue;
        ++n;
        // The loop's increment then lands on the first character after the name, which may itself
        // be a $: "$ds_a$ds_b" gives 2.
        i = k - 1;
    }
    return n;
}

std::string dump_record(const ds_info_t *info) { return Walk(info).run(); }

// Returns one line for each rule broken, and an empty string when all hold.
std::string audit_texts(const ds_info_t *info) {
    if (info == nullptr || info->content == nullptr) return "no record";
    const ds_content_t *c = info->content;
    Walk w(info);
    // Run for the texts it collects; the lines are thrown away.
    w.run();
    // held counts the fields that point to a text, listed the times it stands in the content's
    // list.
    std::map<const ds_tag_var_t *, int> held, listed;
    for (const ds_tag_var_t *t : w.texts()) ++held[t];
    uint32_t total = 0, tag_total = 0;
    std::ostringstream bad;
    each<ds_tag_var_t>(c->texts, [&](size_t i, const ds_tag_var_t *t) {
        if (++listed[t] > 1) bad << "text list entry " << i << " stands twice\n";
        if (held.count(t) == 0) bad << "text list entry " << i << " belongs to no field\n";
        // Both sums are taken over the list, so an entry standing twice is also added twice.
        total += t->ref_cnt;
        if (t->kind == DS_TAG_VAR_EVENT_TAG) tag_total += t->ref_cnt;
    });
    for (const auto &[t, n] : held) {
        const std::string written = t->written != nullptr ? t->written : "";
        // A text belongs to exactly one field.
        if (n > 1) bad << "text \"" << written << "\" held by " << n << " fields\n";
        if (t->content != c) bad << "text \"" << written << "\" of another content\n";
        if (t->ref_cnt != reference_count(written))
            bad << "text \"" << written << "\" counts " << t->ref_cnt << " references\n";
        // The stored length includes the terminating zero: "abc" must have 4.
        if (t->written_len != written.size() + 1) bad << "text \"" << written << "\" written length " << t->written_len << "\n";
        // Only a text with references has to be in the list. One without must instead already have
        // an expanded form equal to what was written.
        if (t->ref_cnt > 0 && listed.count(t) == 0) bad << "text \"" << written << "\" with references not listed\n";
        if (t->ref_cnt == 0 && (t->expanded == nullptr || written != t->expanded))
            bad << "text \"" << written << "\" not expanded\n";
    }
    // The content's totals must equal the sums over the list: entries with 2 and 1 references need
    // a refs_total of 3.
    if (total != c->refs_total) bad << "refs_total " << c->refs_total << ", list sum " << total << "\n";
    if (tag_total != c->tag_refs_total) bad << "tag_refs_total " << c->tag_refs_total << ", list sum " << tag_total << "\n";
    return bad.str();
}

}  // namespace wob::ds::test
