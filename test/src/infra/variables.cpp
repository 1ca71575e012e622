// Command-line variables: name=value pairs given with -D or injected.
#include "variables.h"
#include "report.h"
#include "run_record.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pym {

namespace {

// Holds a suite's variables in two forms: a hash set of name and value entries for lookup, and one
// joined text of the lists taken. A list is cut before its first pair with a blank, appended to
// the text, then split into entries. Replaced entries move to a retired list, so pointers handed
// out by a lookup stay valid until vars_destroy frees everything. Parsing, lookup and the copy of
// the joined text take the suite's mutex once it is ready; vars_destroy takes no lock.
struct Var {
    qel_hashset_link link;
    Var *retired;  // a replaced entry, kept for readers until the run ends
    char name[kVarNameMax + 1];
    char value[kVarValueMax + 1];
};

uint32_t var_hash(const void *elem, void *) {
    const char *name = static_cast<const Var *>(elem)->name;
    return qel_hash_calculate(name, static_cast<int>(strnlen(name, kVarNameMax)));
}

bool var_equal(const void *probe, const void *elem, void *) {
    return std::strncmp(static_cast<const Var *>(probe)->name, static_cast<const Var *>(elem)->name,
                        kVarNameMax) == 0;
}

// Cuts src to max bytes and ends it with a zero, so dst must have room for max + 1 bytes.
void copy_cut(char *dst, size_t max, const char *src, size_t len) {
    if (len > max) len = max;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

bool append_text(pym_suite_ *s, const char *list, size_t add) {
    size_t old = s->vars_text ? std::strlen(s->vars_text) : 0;
    // The two extra bytes are for the ':' separator and the final zero: "a=1" with "b=2" added
    // becomes "a=1:b=2". If realloc fails, the old text is still owned by the suite and unchanged.
    auto *text = static_cast<char *>(std::realloc(s->vars_text, old + add + 2));
    if (!text) return false;
    if (old) text[old++] = ':';
    std::memcpy(text + old, list, add);
    text[old + add] = '\0';
    s->vars_text = text;
    return true;
}

// Stores one pair; a name given again takes the new value in a new entry,
// since a value handed out stays as it was until the run ends.
bool store(pym_suite_ *s, const char *name, size_t name_len, const char *value, size_t value_len) {
    auto *v = static_cast<Var *>(std::calloc(1, sizeof(Var)));
    if (!v) return false;
    copy_cut(v->name, kVarNameMax, name, name_len);
    copy_cut(v->value, kVarValueMax, value, value_len);
    // The new entry serves as its own probe, so the old one must be found and removed before the
    // new one is inserted.
    if (auto *old = static_cast<Var *>(qel_hashset_get(s->vars, v))) {
        qel_hashset_remove(s->vars, old);
        old->retired = static_cast<Var *>(s->vars_retired);
        s->vars_retired = old;
    }
    qel_hashset_insert(s->vars, v);
    return true;
}

// The length of the list up to its first pair that holds a blank: the
// joined text goes to a child's command line as one word, which the child
// splits at blanks.
size_t without_blanks(const char *list) {
    for (const char *pair = list;;) {
        const char *end = std::strchr(pair, ':');
        if (!end) end = pair + std::strlen(pair);
        if (std::find_if(pair, end, [](char c) { return c == ' ' || c == '\t'; }) != end) {
            std::printf("Name value pair with a blank not taken: %.*s\n", static_cast<int>(end - pair),
                        pair);
            // Leaves out the ':' before the bad pair as well: "a=1:b=x y:c=2" gives 3, which keeps
            // "a=1" and drops all that follows. A blank in the first pair gives 0.
            return static_cast<size_t>((pair > list ? pair - 1 : pair) - list);
        }
        if (!*end) return static_cast<size_t>(end - list);
        pair = end + 1;
    }
}

void parse_locked(pym_suite_ *s, const char *list) {
    if (!s->vars && qel_hashset_create(&s->vars, nullptr, offsetof(Var, link), var_hash, var_equal,
                                       nullptr) != 0) {
        s->vars = nullptr;
        std::printf("Cannot create variables hash table\n");
        return;
    }
    const size_t len = without_blanks(list);
    if (len == 0) return;
    if (!append_text(s, list, len)) {
        std::printf("Cannot create copy of name value pair list\n");
        return;
    }
    const char *p = list;
    const char *const stop = list + len;
    for (;;) {
        const char *eq = std::find(p, stop, '=');
        const char *end = std::find(p, stop, ':');
        // A pair without '=' ends the parse: in "a=1:b:c=2" the '=' found from b lies past the
        // next ':', so only a is stored.
        if (eq == stop || eq > end) return;
        // A pair with an empty name, such as "=5", is skipped and the parse goes on.
        if (eq > p && !store(s, p, static_cast<size_t>(eq - p), eq + 1,
                             static_cast<size_t>(end - eq - 1))) {
            std::printf("Cannot allocate memory for variable\n");
            return;
        }
        if (end == stop) return;
        p = end + 1;
    }
}

// The suite's mutex guards the variables once pym_run has made it.
class VarsLock {
public:
    explicit VarsLock(const pym_suite_ *s) : s_(const_cast<pym_suite_ *>(s)) {
        // The destructor tests mutex_ready again, so the flag must not change while a VarsLock is
        // alive.
        if (s_->mutex_ready) pthread_mutex_lock(&s_->mutex);
    }
    ~VarsLock() {
        if (s_->mutex_ready) pthread_mutex_unlock(&s_->mutex);
    }
    VarsLock(const VarsLock &) = delete;
    VarsLock &operator=(const VarsLock &) = delete;

private:
    pym_suite_ *s_;
};

}  // namespace

void parse_nvp_list(pym_suite_ *s, const char *list) {
    if (!list) return;
    VarsLock lock(s);
    parse_locked(s, list);
}

const char *vars_find(const pym_suite_ *s, const char *name) {
    if (!name) return nullptr;
    VarsLock lock(s);
    if (!s->vars) return nullptr;
    Var probe;
    // The name is cut just as in store, so a name longer than kVarNameMax still finds its entry;
    // names that differ only after that length are the same variable.
    copy_cut(probe.name, kVarNameMax, name, std::strlen(name));
    auto *v = static_cast<Var *>(qel_hashset_get(s->vars, &probe));
    // The pointer is used after the lock is released, which works because entries are retired on
    // replacement, not freed or overwritten.
    return v ? v->value : nullptr;
}

std::string joined_vars(const pym_suite_ *s) {
    VarsLock lock(s);
    // The string is built before the lock's destructor runs, so another thread cannot reallocate
    // the text during the copy.
    return s->vars_text ? s->vars_text : "";
}

void vars_destroy(pym_suite_ *s) {
    if (s->vars) {
        while (void *v = qel_hashset_first(s->vars)) {
            // The link lives inside the entry, so the entry must leave the set before it is freed.
            qel_hashset_remove(s->vars, v);
            std::free(v);
        }
        qel_hashset_free(&s->vars);
    }
    while (auto *v = static_cast<Var *>(s->vars_retired)) {
        s->vars_retired = v->retired;
        std::free(v);
    }
    std::free(s->vars_text);
    s->vars_text = nullptr;
}

}  // namespace pym

using namespace pym;

PYM_API const char *pym_get_var(const char *name, const char *description, const char *dflt,
                                const char *type) {
    pym_run_record_ *rec = token_record();
    if (!rec) {
        std::printf("%s:%d:%s(): %s cannot be called from non pym-enabled thread!\n", kOwnFile, 0,
                    "pym_get_var", "pym_get_var");
        return dflt;
    }
    if (const char *v = vars_find(rec->tc->suite, name)) return v;
    // A null description marks the variable as optional; with a description, a missing variable is
    // reported as a failed check.
    if (!description) return dflt;
    std::printf("***  %s variable \"%s\" (%s) is mandatory\n", type ? type : "", name ? name : "",
                description);
    std::printf("     use -D %s=<value>\n", name ? name : "");
    own_check_failed("pym_get_var", kFailCondition, "Missing variable");
    return dflt;
}

PYM_API long long pym_get_int_var(const char *name, const char *description, long long dflt) {
    const char *v = pym_get_var(name, description, nullptr, "int");
    // The null default tells a missing variable from a found one. Base 0 takes the base from the
    // prefix, so "0x1F" gives 31 and "010" gives 8.
    return v ? std::strtoll(v, nullptr, 0) : dflt;
}

PYM_API const char *pym_get_str_var(const char *name, const char *description, const char *dflt) {
    return pym_get_var(name, description, dflt, "string");
}

PYM_API void pym_wb_inject_nvp(const char *list) {
    // The calling thread needs a run record, since the suite that receives the list is reached
    // through it.
    if (pym_run_record_ *rec = record_or_warn("pym_wb_inject_nvp"))
        parse_nvp_list(rec->tc->suite, list);
}
