// The command line is outside input: split and read it, select a path in a
// small tree, and parse its -D lists into the variables.
#include "cmdline.h"
#include "select.h"
#include "variables.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

pym_suite *make_suite() {
    pym_suite *s = nullptr;
    if (pym_create(&s) != 0) return nullptr;
    // One folder holds a basic leaf, an explicit leaf and an empty folder. "leaf" is also a prefix
    // of "leafx", so path words can match a name partly or in full.
    pym_test_case *f = pym_create_test_folder(s, nullptr, "f1", "folder");
    pym_create_test_case(s, f, "leaf", "leaf", nullptr, 1);
    pym_create_test_case(s, f, "leafx", "explicit", nullptr, PYM_TYPE_EXPLICIT);
    pym_create_test_folder(s, f, "sub", "sub");
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built once and shared by later inputs, so marks and variables must be cleared before
    // returning.
    static pym_suite *suite = make_suite();
    // NUL bytes separate the arguments.
    std::vector<std::string> args{"prog"};
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    // The last argument has no NUL after it. Bytes "a", 0, "b" give prog, a, b; empty input gives
    // prog and an empty argument.
    args.push_back(cur);
    std::vector<const char *> argv;
    // Taken once args is complete, as growing it could move the strings and leave these pointers
    // dangling.
    for (const auto &a : args) argv.push_back(a.c_str());
    pym::CommandLine cl = pym::parse_command_line(static_cast<int>(argv.size()), argv.data());
    if (cl.has_path()) {
        size_t bad = 0;
        if (pym_test_case_ *target = pym::select_path(suite, cl.words, cl.path_begin, &bad))
            pym::mark_selection(suite, target, static_cast<uint16_t>(cl.threads));
        // Runs even when no case was selected.
        pym::clear_marks(&suite->top);
    }
    for (const auto &list : cl.var_lists) pym::parse_nvp_list(suite, list.c_str());
    for (const auto &w : cl.words) (void)pym::vars_find(suite, w.c_str());
    pym::vars_destroy(suite);
    return 0;
}
