// Fuzzes what signature files and variable values bring into the engine's
// small parsers and its expansion: number ranges, operators, comparisons,
// parenthesis counts, the printable form of texts, and a text with up to
// eight references expanded with values from the input. The expansion
// must equal a plain substitution, refuse exactly when a value fails the
// text's use, and its run copy must stand where the expansion put it.
//
// Input: byte 0 the use, byte 1 the operator bits; then fields split at
// 0x1f: the written text, then the values of ds_a, ds_b, ... in turn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ds/model/action.h"
#include "ds/model/num_range.h"
#include "ds/model/validate.h"
#include "ds/vars/vars.h"

namespace {

std::vector<std::string> fields(const uint8_t *data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x1f)
            out.emplace_back();
        else
            out.back() += static_cast<char>(data[i]);
    }
    return out;
}

void check_small_parsers(const std::string &text, uint32_t bits) {
    ds_num_range_t r{};
    const int rc = call_home_ds_num_range_get(text.c_str(), &r);
    if (rc > 1 || r.count > DS_NUM_RANGE_MAX) std::abort();
    for (uint32_t i = 0; i < r.count; ++i)
        if (r.start[i] > r.end[i]) std::abort();
    uint32_t parsed = 0;
    ds_cmp_oper_parse(text.c_str(), &parsed);
    if (parsed == 0 || parsed > 6) std::abort();
    call_home_ds_condition_compare(bits & 7, text.c_str(), text.c_str() + text.size() / 2, bits >> 7);
    if (call_home_ds_str_parenthesis_cnt_get(text.c_str()) < 0) std::abort();
    if (char *shown = ds_ctrl_char_printable_buf_get(1, text.c_str())) {
        if (std::strlen(shown) < std::strlen(text.c_str())) std::abort();
        std::free(shown);
    }
    call_home_ds_var_name_validate(text.c_str());
    call_home_ds_id_validate(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t use = data[0] % 6;  // 5: an unknown use
    const uint32_t bits = data[1];
    const auto f = fields(data + 2, size - 2);
    const std::string &written = f[0];
    check_small_parsers(written, bits);

    // Variables ds_a.. with the input's values (cut to 127), the last one a
    // regexp variable the copy keeps a reference to.
    constexpr int kVars = 8;
    std::vector<ds_var_t> vars(kVars);
    for (int v = 0; v < kVars; ++v) {
        std::snprintf(vars[v].name, sizeof vars[v].name, "ds_%c", 'a' + v);
        vars[v].kind = v == kVars - 1 ? DS_VAR_REGEXP : DS_VAR_ENV;
        ds_var_value_set(&vars[v], static_cast<size_t>(v + 1) < f.size() ? f[v + 1].c_str() : "");
    }
    const char *b = written.c_str();
    const char *end = b + std::strlen(b);  // the text stops at a NUL, as a copied one does
    std::vector<std::pair<uint32_t, uint32_t>> found;  // position, name length
    for (const char *p = b; p < end; ++p) {
        uint32_t len = 0;
        if (*p == '$') call_home_ds_parse_var_name(p + 1, end, &len);
        if (len == 0) continue;
        if (len < 3 || len > DS_VAR_NAME_MAX) std::abort();
        found.emplace_back(static_cast<uint32_t>(p - b), len);
        p += len;
    }
    ds_tag_var_t *t = ds_tag_var_new(static_cast<uint32_t>(found.size()));
    if (t == nullptr) return 0;
    t->use = use;
    t->kind = DS_TAG_VAR_ACTION;
    t->written = strdup(b);
    t->written_len = static_cast<uint32_t>(end - b + 1);
    t->ref_cnt = static_cast<uint32_t>(found.size());
    std::string expected;
    bool refused = false;
    size_t read = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        ds_var_ref_t &r = t->refs[i];
        r.text = t;
        r.pos = found[i].first;
        std::memcpy(r.name, b + r.pos + 1, found[i].second);
        expected.append(b + read, r.pos - read);
        read = r.pos;
        ds_var_t *var = nullptr;
        if (found[i].second == 4 && (r.name[3] >= 'a' && r.name[3] < 'a' + kVars) &&
            (r.name[0] == 'd' || r.name[0] == 'D'))
            var = &vars[r.name[3] - 'a'];
        if (var == nullptr || var->kind == DS_VAR_REGEXP) {
            if (var != nullptr) {
                r.kind = DS_VAR_REGEXP;
                ++t->regexp_cnt;
            }
            continue;
        }
        r.kind = var->kind;
        r.resolved = 1;
        r.value = var->value;
        r.delta = &var->delta;
        expected += var->value;
        read = r.pos + 1 + found[i].second;
        refused = refused || !ds_text_use_admits(use, var->value);
    }
    expected.append(b + read);
    call_home_ds_tag_var_fbuf_update(t);
    if (t->expanded == nullptr || expected != t->expanded || t->expanded_len != expected.size() + 1)
        std::abort();
    if (ds_tag_var_refused(t) != refused) std::abort();

    ds_tag_var_t *copy = nullptr;
    if (call_home_ds_tag_var_clone(&copy, t) == 0 && copy != nullptr) {
        if (std::strcmp(copy->expanded, t->expanded) != 0 || ds_tag_var_refused(copy) != refused) std::abort();
        for (uint32_t i = 0; i < copy->ref_cnt; ++i)
            if (copy->written[copy->refs[i].pos] != '$' ||
                std::strncmp(copy->written + copy->refs[i].pos + 1, copy->refs[i].name, 4) != 0)
                std::abort();
        call_home_ds_tag_var_free(copy);
    }
    call_home_ds_tag_var_free(t);
    return 0;
}
