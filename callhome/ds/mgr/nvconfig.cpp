/*
 * Turns the engine's settings into lines of XML and back again. Saving builds the text in an
 * output buffer from unlocked reads, so the caller's locks must cover the whole build. Loading
 * hands the text to the XML parser, which calls one handler per matching element, and each handler
 * passes its value to a locked manager setter. No lock may therefore be held while parsing. A
 * setter's failure is traced but does not change what its handler returns.
 */
#include "ds/mgr/nvconfig.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include <wob/ch_output_buffer.h>
#include <wob/ch_trace.h>
#include <wob/fh_xml.h>

#include "db/nvconfig_trace.h"
#include "ds/alloc.h"
#include "ds/mgr/mgr.h"
#include "ds/model/config.h"
#include "ds/vars/var_ops.h"
#include "ds/vars/vars.h"

namespace wob::ds {
namespace {

// Names and values come from operators: escaped, so that no value can end
// the saved document's element early (an entity takes at most 6 bytes).
std::string escaped(const char *in) {
    // Sized for the worst case plus a terminator: a 3-character name gets 19 bytes. The resize
    // below cuts it back to what was written.
    std::string out(strlen(in) * 6 + 1, '\0');
    char *end = fh_strto_escape(out.data(), in, static_cast<unsigned>(out.size()));
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

// Text longer than max is cut, not refused, and null content gives an empty string.
std::string element_text(const fh_element *e, std::size_t max) {
    const std::size_t n = e->content_length < max ? e->content_length : max;
    return std::string(e->content != nullptr ? e->content : "", e->content != nullptr ? n : 0);
}

int on_status(fh_dom *, fh_iterator *, fh_element *e, void *) {
    const std::string v = element_text(e, e->content_length);
    // Compared over the text's own length, so "T" or "Fals" is taken too;
    // an empty text chooses nothing.
    const auto is = [&v](std::string_view word) { return !v.empty() && word.starts_with(v); };
    if (is("True") || is("False")) {
        // The match is case-sensitive: "Tr" sets 1, "Fa" sets 0, while "true" or "Truex" falls
        // through to the error trace and leaves the status alone.
        const uint32_t rc = call_home_ds_mgr_global_status_set(is("True") ? 1 : 0);
        CH_TRACE(DS, TRACE, "Set DS status done, rc %d", static_cast<int>(rc));
    } else {
        CH_TRACE(DS, ERROR, "Invalid DS status %6s", v.c_str());
    }
    return 0;
}

int on_profile(fh_dom *, fh_iterator *, fh_element *e, void *) {
    const std::string name = element_text(e, DS_PROFILE_NAME_MAX);
    // An empty element keeps the profile already set.
    if (name.empty()) return 0;
    const uint32_t rc = call_home_ds_mgr_profile_set(name.c_str());
    CH_TRACE(DS, TRACE, "Set DS profile done, rc %d", static_cast<int>(rc));
    return 0;
}

int on_var(fh_dom *, fh_iterator *, fh_element *e, void *) {
    const std::string value = element_text(e, DS_VAR_VALUE_MAX);
    std::string name;
    // The first "name" attribute wins. Without one the name stays empty and is left to the
    // setter's own check.
    for (const fh_attr *a = e->attributes; a != nullptr; a = a->next) {
        if (strcmp(a->name, "name") != 0) continue;
        name.assign(a->value, strnlen(a->value, DS_VAR_NAME_MAX));
        break;
    }
    const uint32_t rc = call_home_ds_mgr_env_set(name.c_str(), value.c_str());
    CH_TRACE(DS, TRACE, "Set ds var done, name \"%s\", value \"%s\", rc %d", name.c_str(),
             value.c_str(), static_cast<int>(rc));
    return 0;
}

void register_tags(fh_tag_table *table) {
    table->add(table, 1, "<ds_status>", on_status);
    table->add(table, 2, "<ds_profile>", on_profile);
    table->add(table, 3, "<ds_var>", on_var);
}

}  // namespace
}  // namespace wob::ds

using namespace wob::ds;

extern "C" {

char *call_home_ds_nvconfig_get(void) {
    char *buf = nullptr;
    ch_output_buffer ob;
    if (ch_alloc_output_buffer(&buf, &ob) != 0) {
        CH_TRACE(DS, ERROR, "Fail to alloc");
        return nullptr;
    }
    // The && chain stops at the first failed append, and ok then keeps a partial text from being
    // returned.
    bool ok = ch_add_printf_to_buffer(&buf, &ob, "<ds_status>%s</ds_status>\n",
                                      call_home_ds_global_status_get() == 1 ? "True" : "False") == 0 &&
              ch_add_printf_to_buffer(&buf, &ob, "<ds_profile>%s</ds_profile>\n",
                                      escaped(call_home_ds_profile_get()).c_str()) == 0;
    char *names = nullptr;
    char *values = nullptr;
    uint32_t count = 0;
    if (ok && call_home_ds_env_all_get(&names, &values, &count) == 0) {
        // Both arrays are flat with fixed-width slots, so entry 2 of names starts at 2 *
        // (DS_VAR_NAME_MAX + 1).
        for (uint32_t i = 0; ok && i < count; ++i) {
            ok = ch_add_printf_to_buffer(&buf, &ob, "<ds_var name=\"%s\">%s</ds_var>\n",
                                         escaped(names + i * (DS_VAR_NAME_MAX + 1)).c_str(),
                                         escaped(values + i * (DS_VAR_VALUE_MAX + 1)).c_str()) == 0;
        }
    }
    free(names);
    free(values);
    // Copied before the output buffer is released, so the caller's text does not depend on it.
    char *out = ok ? copy_text(buf) : nullptr;
    ch_free_output_buffer(&buf);
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "Fail to alloc");
        return nullptr;
    }
    CH_TRACE(DS, TRACE, "Build DS nvconfig as: %s", out);
    return out;
}

int call_home_ds_nvconfig_parse(const char *text) {
    CH_TRACE(DS, TRACE, "Input nvconfig string: %s", wob::db::nvconfig_for_trace(text).c_str());
    const int rc = fh_process_xml_buffer(nullptr, text, register_tags, 0, "nvconfig parse");
    if (rc != 0) CH_TRACE(DS, ERROR, "Fail to parse nvconfig, rc %d", rc);
    return rc;
}

}  // extern "C"
