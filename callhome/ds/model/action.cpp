// Action records: their texts, release, script lookup and the printable
// form of texts with control characters.
#include "ds/model/action.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ds/alloc.h"
#include "ds/model/info.h"
#include "ds/text_table.h"

namespace {

// Takes the addresses of the text pointers, not the pointers, so that each owner's field can be
// set to null after the release. A second clean of the same entry then no longer sees the old
// pointers.
void free_texts(std::initializer_list<ds_tag_var_t **> texts) {
    for (ds_tag_var_t **t : texts) {
        call_home_ds_tag_var_free(*t);
        *t = nullptr;
    }
}

// Zero is left out because it ends the text. Bytes from 128 up do not count as control characters
// either, so the bytes of a multi-byte character pass through unchanged.
bool is_control(unsigned char c) { return (c >= 1 && c <= 31) || c == 127; }

// The letter of a control character written as a backslash escape, or 0.
char escape_letter(unsigned char c) {
    // Indexed by c - 7, so the order of the letters matters: a tab is 9, index 2, which gives 't',
    // and a carriage return is 13, index 6, which gives 'r'.
    static constexpr char kLetters[] = "abtnvfr";  // 7 to 13
    if (c >= 7 && c <= 13) return kLetters[c - 7];
    // Escape (27) lies outside the table's range and gets its own letter. For the other characters
    // the zero tells the caller to use the caret form.
    return c == 27 ? 'e' : '\0';
}

}  // namespace

// The element must already be off its queue, because its link is part of the memory freed here.
void ds_action_element_free(ds_action_element_t *element) {
    if (element == nullptr) return;
    call_home_ds_tag_var_free(element->text);
    call_home_ds_tag_var_free(element->value);
    std::free(element);
}

// Takes each element off the head before freeing it. Walking with a next call instead would read
// the link inside an element that is already freed. The queue ends up empty and can be used again.
void ds_action_element_queue_free(qel_queue *q) {
    while (auto *e = static_cast<ds_action_element_t *>(qel_queue_dequeue(q))) ds_action_element_free(e);
}

void ds_repeat_cmd_queue_free(qel_queue *q) {
    while (auto *g = static_cast<ds_repeat_cmd_t *>(qel_queue_dequeue(q))) {
        // The elements go first, since the head of their queue lies inside the group that is freed
        // next. The group's active_vars list is not touched here, as it is in use only while the
        // group runs.
        ds_action_element_queue_free(&g->elements);
        std::free(g);
    }
}

const char *call_home_ds_action_type2str(uint32_t type) {
    // The position in the table is the value of ds_action_type, so a new kind must be added at the
    // same place in both. The two tables below depend on their enums in the same way.
    static constexpr const char *kText[] = {"CALLHOME", "EMAILTO", "CMD", "SCRIPT", "MSG"};
    return wob::ds::table_text(kText, type);
}

const char *ds_element_type2str(uint32_t type) {
    static constexpr const char *kText[] = {"DATA", "CMD", "FILE", "MSG"};
    return wob::ds::table_text(kText, type);
}

const char *ds_done_type2str(uint32_t type) {
    static constexpr const char *kText[] = {"DONE_NONE", "DONE_TRUE", "DONE_FALSE", "DONE_ANY"};
    return wob::ds::table_text(kText, type);
}

void call_home_ds_action_init(ds_content_t *content) {
    if (content == nullptr) return;
    qel_queue_init(&content->actions.queue, 0);
    content->actions.owner = content;
}

void call_home_ds_action_entry_clean(ds_action_t *entry) {
    if (entry == nullptr) return;
    // The kind decides which member of the union is read. It must therefore match the part that
    // was filled in, and must not change while that part still owns texts or queues; otherwise the
    // bytes of one part would be taken for the pointers of another.
    switch (entry->kind) {
    case DS_ACTION_CALLHOME: {
        CH_TRACE(DS, TRACE, "clean callhome action");
        ds_callhome_part_t &p = entry->part.callhome;
        free_texts({&p.email_to, &p.attach_sr, &p.desc});
        ds_action_element_queue_free(&p.elements);
        break;
    }
    case DS_ACTION_EMAILTO: {
        CH_TRACE(DS, TRACE, "clean ds action emailto element queue");
        ds_emailto_part_t &p = entry->part.emailto;
        free_texts({&p.dest, &p.attach_sr, &p.subject});
        ds_action_element_queue_free(&p.elements);
        break;
    }
    case DS_ACTION_CMD:
        CH_TRACE(DS, TRACE, "clean ds \"command\" action");
        ds_action_element_queue_free(&entry->part.cmd.elements);
        // The groups have a queue of their own beside the plain elements, and each group releases
        // its own elements.
        ds_repeat_cmd_queue_free(&entry->part.cmd.repeats);
        break;
    case DS_ACTION_SCRIPT:
        call_home_ds_script_clean(&entry->part.script);
        break;
    case DS_ACTION_MSG:
        CH_TRACE(DS, TRACE, "clean msg action");
        ds_action_element_queue_free(&entry->part.msg.elements);
        break;
    // Without a known kind no union member can be chosen, so nothing in the part is released and
    // only the trace tells of it.
    default:
        CH_TRACE(DS, ERROR, "unknown action type %d", static_cast<int>(entry->kind));
        break;
    }
}

void call_home_ds_action_entry_free(ds_action_t *entry) {
    if (entry == nullptr) return;
    // The parts must go before the entry, because their pointers and queue heads are stored inside
    // it.
    call_home_ds_action_entry_clean(entry);
    std::free(entry);
}

void call_home_ds_action_clean(ds_action_list_t *list) {
    if (list == nullptr) return;
    while (auto *e = static_cast<ds_action_t *>(qel_queue_dequeue(&list->queue)))
        call_home_ds_action_entry_free(e);
}

char *ds_ctrl_char_printable_buf_get(uint8_t flag, const char *text) {
    if (text == nullptr) return nullptr;
    // The first pass only counts. With a flag other than 1 the count stays 0, so the text takes
    // the plain-copy path below even when it holds control characters.
    size_t controls = 0;
    if (flag == 1)
        for (const char *p = text; *p != '\0'; ++p) controls += is_control(static_cast<unsigned char>(*p));
    if (controls == 0) {
        char *copy = wob::ds::copy_text(text);
        if (copy == nullptr) CH_TRACE(DS, ERROR, "calloc error");
        return copy;
    }
    // Each control character grows from one byte to two, so the count is added to the length, plus
    // one byte for the terminator. A text of 'a', tab, 'b' needs 3 + 1 + 1 = 5 bytes. The loop
    // below never writes a terminator; the zeroed memory supplies it.
    auto *out = static_cast<char *>(wob::ds::alloc_zeroed(std::strlen(text) + controls + 1));
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "calloc error");
        return nullptr;
    }
    char *w = out;
    for (const char *p = text; *p != '\0'; ++p) {
        // The unsigned value keeps bytes above 127 from turning negative where char is signed,
        // which would make them fail or pass the range tests wrongly.
        const auto c = static_cast<unsigned char>(*p);
        if (!is_control(c)) {
            *w++ = *p;
            continue;
        }
        // Seven to 13 and 27 become a backslash and a letter; the rest become a caret and the
        // character 64 places higher, so 1 gives "^A" and 31 gives "^_". 127 is written "^?"
        // because adding 64 would leave the ASCII range. Both forms take exactly the two bytes
        // reserved above.
        const char letter = escape_letter(c);
        if (letter != '\0') {
            *w++ = '\\';
            *w++ = letter;
        } else {
            *w++ = '^';
            *w++ = c == 127 ? '?' : static_cast<char>(c + 64);
        }
    }
    return out;
}

// The result points into the list's entry and is not a copy, so it lasts only as long as that
// entry does.
ds_script_t *call_home_ds_action_script_lkup(ds_action_list_t *list, const char *name) {
    ds_script_t *found = nullptr;
    if (list != nullptr && name != nullptr) {
        for (void *e = qel_queue_peek_head(&list->queue); e != nullptr; e = qel_queue_get_next(e)) {
            auto *a = static_cast<ds_action_t *>(e);
            // The kind is tested first because the script member of the union holds a name only in
            // a SCRIPT entry. Names that agree in their first 31 characters count as equal.
            if (a->kind == DS_ACTION_SCRIPT && safe_strncmp(a->part.script.name, name, 31) == 0) {
                found = &a->part.script;
                break;
            }
        }
    }
    // A null name is replaced by an empty text, as the format needs a valid string.
    CH_TRACE(DS, TRACE, "name %s, %s found", name != nullptr ? name : "", found != nullptr ? "" : "not");
    return found;
}

void call_home_ds_action_for_event_group(ds_action_list_t *, ds_event_sig_t *) {}

void ch_event_group_reset_action(ds_info_t *) {}

qel_list_elem *ds_list_elem_next(qel_list_elem *elem) { return elem != nullptr ? elem->next : nullptr; }

void *ds_list_elem_data(qel_list_elem *elem) { return elem != nullptr ? elem->data : nullptr; }
