/*
 * Turns the words of a path into one case of the suite's tree and marks what a run covers.
 * select_path walks down from the top folder, one word per level, and flags each case it passes
 * and the last as the target. mark_selection then takes that target, selects its subtree and
 * places a thread override. The marks live in the cases and stay until clear_marks, so an earlier
 * selection must be cleared before a new one.
 */
#include "select.h"

#include <strings.h>

#include <cstring>

namespace pym {

namespace {

// Equal names get a full pass of their own before prefixes: with children "abc" and "ab", the word
// "ab" finds the second, while "a" finds "abc", the first created.
pym_test_case_ *match_child(const pym_test_case_ *folder, const std::string &word) {
    for (pym_test_case_ *c = first_child(folder); c; c = next_sibling(c))
        if (strcasecmp(c->name, word.c_str()) == 0) return c;
    for (pym_test_case_ *c = first_child(folder); c; c = next_sibling(c))
        if (strncasecmp(c->name, word.c_str(), word.size()) == 0) return c;
    return nullptr;
}

// Cases that run only when named explicitly are not marked from above.
void mark_subtree(pym_test_case_ *tc) {
    tc->selected = true;
    for (pym_test_case_ *c = first_child(tc); c; c = next_sibling(c))
        if (!(c->type & PYM_TYPE_EXPLICIT)) mark_subtree(c);
}

bool is_plain_folder_with_children(const pym_test_case_ *tc) {
    return is_folder(tc) && tc->mode == Mode::kPlain && first_child(tc);
}

void override_children(pym_test_case_ *folder, uint16_t threads) {
    folder->threaded_children = true;
    for (pym_test_case_ *c = first_child(folder); c; c = next_sibling(c))
        c->thread_override = threads;
}

}  // namespace

void clear_marks(pym_test_case_ *tc) {
    tc->on_path = tc->target = tc->selected = tc->threaded_children = false;
    tc->thread_override = 0;
    for (pym_test_case_ *c = first_child(tc); c; c = next_sibling(c)) clear_marks(c);
}

pym_test_case_ *select_path(pym_suite_ *s, const std::vector<std::string> &words, size_t begin,
                            size_t *bad) {
    pym_test_case_ *at = &s->top;
    for (size_t i = begin; i < words.size(); ++i) {
        pym_test_case_ *next = match_child(at, words[i]);
        if (!next) {
            *bad = i;
            return nullptr;
        }
        next->on_path = true;
        at = next;
    }
    // Without words the walk never leaves the top folder: the result is NULL, but *bad is not set.
    if (at == &s->top) return nullptr;
    at->target = true;
    return at;
}

void mark_selection(pym_suite_ *s, pym_test_case_ *target, uint16_t threads) {
    mark_subtree(target);
    if (target == s->all) {
        s->top.selected = true;
        for (pym_test_case_ *c = first_child(&s->top); c; c = next_sibling(c))
            if (c != s->all && !(c->type & PYM_TYPE_EXPLICIT)) mark_subtree(c);
    }
    if (threads == 0) return;
    if (is_plain_folder_with_children(target)) {
        override_children(target, threads);
    } else if (target == s->all) {
        override_children(&s->top, threads);
    } else {
        // A single case, or a folder that is not plain, carries the override itself, and its
        // parent is told that a child has one.
        target->thread_override = threads;
        target->parent->threaded_children = true;
    }
}

}  // namespace pym
