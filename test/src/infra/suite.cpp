// The suite and the calls that build its tree.
#include "cmdline.h"
#include "node_addr.h"
#include "perf.h"
#include "report.h"
#include "suite.h"
#include "variables.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace pym {

namespace {

// Sets only what must differ from zero or be linked, so the record has to come zeroed, as it does
// from new with empty parentheses.
void init_case(pym_test_case_ *tc, pym_suite_ *s, pym_test_case_ *parent) {
    tc->link.next = nullptr;
    qel_queue_init(&tc->children, 0);
    tc->parent = parent;
    tc->suite = s;
    tc->seq_count = 1;
}

// Frees depth first: the queue of children is emptied before the case that holds it goes. Names
// come from strdup and so go to free, the case itself from new.
void free_case(pym_test_case_ *tc) {
    while (auto *child = static_cast<pym_test_case_ *>(qel_queue_dequeue(&tc->children)))
        free_case(child);
    std::free(tc->name);
    std::free(tc->description);
    // The top folder is a member of the suite and not an allocation of its own; it goes with the
    // suite.
    if (tc != &tc->suite->top) delete tc;
}

void set_mode(pym_test_case_ *folder, Mode mode) {
    if (!folder) return;
    if (!is_folder(folder)) {
        std::printf("PYM ERROR: pym_multi_task_enable() must be called on a folder\n");
        return;
    }
    folder->mode = mode;
}

// The name as a path word matches it: each byte lowered as strcasecmp does.
FoldedName folded_name(const pym_test_case_ *parent, const char *name) {
    FoldedName n{parent, name};
    for (char &c : n.folded) c = char(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

// A child process gets its case as path words, split at blanks and cut to
// kWordMax, and matches each word without regard to case: a name it could
// not give back exactly is refused (NULL, after a warning).
bool name_can_be_path_word(const pym_suite_ *s, const FoldedName &folded, const char *name) {
    const char *why = nullptr;
    const size_t len = folded.folded.size();
    if (len == 0)
        why = "is empty";
    else if (std::strpbrk(name, " \t"))
        why = "holds a blank";
    else if (len > kWordMax)
        why = "is longer than 256 characters";
    else if (s->folded_names.contains(folded))
        why = "equals a sibling's name";
    if (!why) return true;
    std::printf("Warning: test case name \"%s\" %s\n", name, why);
    return false;
}

}  // namespace

size_t FoldedNameHash::operator()(const FoldedName &n) const noexcept {
    // Hashes the same two fields that equality compares; the parent is mixed in so that a name
    // common to many folders does not put them all in one bucket.
    return std::hash<std::string>()(n.folded) ^ std::hash<const void *>()(n.parent);
}

std::vector<std::string> path_words(const pym_test_case_ *tc) {
    std::vector<std::string> words;
    // Climbs until the top folder, which has no name, so the words come leaf first and are
    // reversed on return: case "b" in folder "a" gathers b, a and gives a, b.
    for (; tc && tc->name; tc = tc->parent) words.emplace_back(tc->name);
    return {words.rbegin(), words.rend()};
}

std::string joined_path(const pym_test_case_ *tc, char sep, bool trailing) {
    std::string path;
    for (const std::string &word : path_words(tc)) {
        // The separator goes before each word but the first: with '/', a and b give "a/b", and
        // "a/b/" when trailing. The top folder gives an empty string even then.
        if (!path.empty()) path += sep;
        path += word;
    }
    if (trailing && !path.empty()) path += sep;
    return path;
}

}  // namespace pym

using namespace pym;

PYM_API int pym_create(pym_suite **out) {
    if (!out) return 22;
    auto *s = new (std::nothrow) pym_suite_();
    if (!s) return 12;
    // The top folder must be ready before "all" is created below, since that call queues the new
    // folder among the top's children.
    init_case(&s->top, s, nullptr);
    s->root = &s->top;
    s->verbosity = 1;
    s->types = PYM_TYPE_BASIC | PYM_TYPE_PERF;
    s->repeat = 1;
    qel_queue_init(&s->data_sets, 0);
    qel_queue_init(&s->failures, 0);
    // An ordinary top-level folder that takes its name like any other, so a later top-level case
    // called "ALL" is refused as its equal.
    s->all = pym_create_test_folder(s, nullptr, "all", "All test cases");
    if (!s->all) {
        delete s;
        return 12;
    }
    *out = s;
    return 0;
}

// Reserves the folded name first, then builds the case, and queues it under its parent only when
// complete, so the tree never holds a half-built one. Each failure gives NULL and leaves neither
// case nor name behind.
PYM_API pym_test_case *pym_create_test_case(pym_suite *suite, pym_test_case *parent,
                                            const char *name, const char *description,
                                            pym_test_fn body, uint32_t type) {
    if (!suite || !name) return nullptr;
    pym_test_case_ *p = parent ? parent : &suite->top;
    std::unordered_set<FoldedName, FoldedNameHash>::iterator taken;
    // Folding and inserting allocate strings; the exception is turned into NULL here so that it
    // does not pass through the C interface.
    try {
        const FoldedName folded = folded_name(p, name);
        if (!name_can_be_path_word(suite, folded, name)) return nullptr;
        taken = suite->folded_names.insert(folded).first;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    auto *tc = new (std::nothrow) pym_test_case_();
    if (tc) {
        init_case(tc, suite, p);
        tc->name = strdup(name);
        tc->description = strdup(description ? description : "");
    }
    if (!tc || !tc->name || !tc->description) {
        if (tc) {
            std::free(tc->name);
            std::free(tc->description);
            delete tc;
        }
        // Gives the name back, or a second try with it would be refused as a sibling's.
        suite->folded_names.erase(taken);
        return nullptr;
    }
    tc->body = body;
    tc->type = type;
    qel_queue_enqueue(&p->children, tc);
    return tc;
}

PYM_API pym_test_case *pym_create_test_folder(pym_suite *suite, pym_test_case *parent,
                                              const char *name, const char *description) {
    // The missing body is what makes it a folder for is_folder; type 0 has no explicit bit, so
    // marking from above does not skip it.
    return pym_create_test_case(suite, parent, name, description, nullptr, 0);
}

PYM_API void pym_multi_task_enable(pym_test_case *folder) { set_mode(folder, Mode::kMultiTask); }

PYM_API void pym_multi_process_enable(pym_test_case *folder) {
    set_mode(folder, Mode::kMultiProcess);
}

PYM_API void pym_seq_set_count(pym_test_case *tc, uint16_t count) {
    if (tc) tc->seq_count = count ? count : 1;
}

PYM_API void pym_multi_task_set_count(pym_test_case *tc, uint16_t count) {
    // A count of 0 is stored as 1, because 0 in this field means that no count was set.
    if (tc) tc->thread_count = count ? count : 1;
}

PYM_API void pym_set_option(pym_test_case *tc, uint32_t options) {
    if (tc) tc->sched_option = (options & PYM_OPTION_SCHED) != 0;
}

PYM_API int pym_set_node(pym_test_case *tc, const char *node) {
    if (!tc || !node) return 22;
    uint32_t addr = 0;
    uint32_t port = 0;
    // Parsed into locals first: a node text that is refused leaves the case as it was.
    int rc = parse_node_addr(node, &addr, &port);
    if (rc != 0) return rc;
    tc->remote = true;
    tc->node_addr = addr;
    tc->node_port = port;
    return 0;
}

PYM_API int pym_set_node_num(pym_test_case *tc, int node_num) {
    if (!tc || node_num == 0) return 22;
    tc->remote = true;
    tc->node_num = node_num;
    return 0;
}

PYM_API void pym_destroy(pym_suite **suite) {
    if (!suite || !*suite) return;
    pym_suite_ *s = *suite;
    // The cases go while the suite still exists, because free_case compares each with the suite's
    // top folder.
    free_case(&s->top);
    vars_destroy(s);
    pds_free(s);
    free_failures(s);
    std::free(s->program);
    std::free(s->shm_res);
    if (s->mutex_ready) pthread_mutex_destroy(&s->mutex);
    delete s;
    *suite = nullptr;
}
