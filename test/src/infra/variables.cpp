// Command-line variables: name=value pairs given with -D or injected.
#include "pym_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pym {

namespace {

struct Var {
    qel_hashset_link link;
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

void copy_cut(char *dst, size_t max, const char *src, size_t len) {
    if (len > max) len = max;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

bool append_text(pym_suite_ *s, const char *list) {
    size_t old = s->vars_text ? std::strlen(s->vars_text) : 0;
    size_t add = std::strlen(list);
    auto *text = static_cast<char *>(std::realloc(s->vars_text, old + add + 2));
    if (!text) return false;
    if (old) text[old++] = ':';
    std::memcpy(text + old, list, add + 1);
    s->vars_text = text;
    return true;
}

// Stores one pair; a name given again takes the new value.
bool store(pym_suite_ *s, const char *name, size_t name_len, const char *value, size_t value_len) {
    Var probe;
    copy_cut(probe.name, kVarNameMax, name, name_len);
    if (auto *v = static_cast<Var *>(qel_hashset_get(s->vars, &probe))) {
        copy_cut(v->value, kVarValueMax, value, value_len);
        return true;
    }
    auto *v = static_cast<Var *>(std::calloc(1, sizeof(Var)));
    if (!v) return false;
    std::memcpy(v->name, probe.name, sizeof v->name);
    copy_cut(v->value, kVarValueMax, value, value_len);
    qel_hashset_insert(s->vars, v);
    return true;
}

}  // namespace

void parse_nvp_list(pym_suite_ *s, const char *list) {
    if (!list) return;
    if (!s->vars && qel_hashset_create(&s->vars, nullptr, offsetof(Var, link), var_hash, var_equal,
                                       nullptr) != 0) {
        s->vars = nullptr;
        std::printf("Cannot create variables hash table\n");
        return;
    }
    if (!append_text(s, list)) {
        std::printf("Cannot create copy of name value pair list\n");
        return;
    }
    const char *p = list;
    for (;;) {
        const char *eq = std::strchr(p, '=');
        const char *colon = std::strchr(p, ':');
        const char *end = colon ? colon : p + std::strlen(p);
        if (!eq || eq > end) return;
        if (eq > p && !store(s, p, static_cast<size_t>(eq - p), eq + 1,
                             static_cast<size_t>(end - eq - 1))) {
            std::printf("Cannot allocate memory for variable\n");
            return;
        }
        if (!colon) return;
        p = colon + 1;
    }
}

const char *vars_find(const pym_suite_ *s, const char *name) {
    if (!s->vars || !name) return nullptr;
    Var probe;
    copy_cut(probe.name, kVarNameMax, name, std::strlen(name));
    auto *v = static_cast<Var *>(qel_hashset_get(s->vars, &probe));
    return v ? v->value : nullptr;
}

void vars_destroy(pym_suite_ *s) {
    if (s->vars) {
        while (void *v = qel_hashset_first(s->vars)) {
            qel_hashset_remove(s->vars, v);
            std::free(v);
        }
        qel_hashset_free(&s->vars);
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
    if (!description) return dflt;
    std::printf("***  %s variable \"%s\" (%s) is mandatory\n", type ? type : "", name ? name : "",
                description);
    std::printf("     use -D %s=<value>\n", name ? name : "");
    own_check_failed("pym_get_var", kFailCondition, "Missing variable");
    return dflt;
}

PYM_API long long pym_get_int_var(const char *name, const char *description, long long dflt) {
    const char *v = pym_get_var(name, description, nullptr, "int");
    return v ? std::strtoll(v, nullptr, 0) : dflt;
}

PYM_API const char *pym_get_str_var(const char *name, const char *description, const char *dflt) {
    return pym_get_var(name, description, dflt, "string");
}

PYM_API void pym_wb_inject_nvp(const char *list) {
    if (pym_run_record_ *rec = record_or_warn("pym_wb_inject_nvp"))
        parse_nvp_list(rec->tc->suite, list);
}
