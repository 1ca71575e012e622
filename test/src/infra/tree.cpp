// The usage text and the printed test tree.
#include "out_buffer.h"
#include "tree.h"

#include <cstdio>

namespace pym {

namespace {

// Prints the help output: the usage text, then the tree of test cases under a suite's top folder.
// The tree is walked depth first, each entry printed before its children and indented by its
// level. Entries on the selected path narrow what is shown, and a depth limit ends the descent.
constexpr const char *kUsageLines[] = {
    "Executes the Qelvar test suite as selected.",
    "  -h [depth]: help, print all options or test case names under given folder to the given depth",
    "  -q: verbosity level=quiet (lowest)",
    "  -d: verbosity level=debug (highest)",
    "  -b: execute basic test cases only",
    "  -p: execute performance test cases only",
    "  -s: strict mode consider all checkpoints as asserts",
    "  -D: define variables must be followed by a list of one or more",
    "      name=value pairs separated by \":\", examples:",
    "      -D days=31:color=red -D flag=0xFF00ABCD:delta=-28",
    "  -x: repeat <times> times the selected leaf test cases (default=1)",
    "  -T: if <test-case-name> is a normal folder test case then",
    "         execute each child test case in <threads> threads",
    "      else <test-case-name> is a leaf or a multi-threaded test case",
    "         execute <test-case-name> in <threads> threads",
    "  -P: execute each threaded test case in a spawned PYM slave process",
    "\nLegend:",
    "\t*R\tRemote",
    "\t*\tMulti-threaded folder",
    "\t**\tMulti-process folder",
    "\tAxB\tSequence-count x Multi-count",
    "\n\t[<folder-name>]* <test-case-name>:",
    "",
};

void print_entry(const pym_test_case_ *tc, unsigned level) {
    OutBuffer out;
    for (unsigned i = 0; i < level; ++i) out.add("   ");
    if (tc->type & PYM_TYPE_EXPLICIT)
        out.add("{%s}", tc->name);
    else
        out.add("%-8s", tc->name);
    if (tc->remote) out.add("*R");
    if (tc->mode == Mode::kMultiTask) out.add("*");
    if (tc->mode == Mode::kMultiProcess) out.add("**");
    // With seq_count 3 and thread_count 4 this prints "3x4"; without threads it prints "3x", and
    // nothing at all for a seq_count of 1.
    if (tc->thread_count)
        out.add("%dx%d", tc->seq_count, tc->thread_count);
    else if (tc->seq_count > 1)
        out.add("%dx", tc->seq_count);
    out.add("\t(%s)\n", tc->description);
    out.flush();
}

void print_level(const pym_test_case_ *folder, unsigned level, unsigned depth) {
    // When a child lies on the selected path, its siblings off the path are hidden. When none
    // does, as below the last selected folder, all children are shown.
    bool path_below = false;
    for (const pym_test_case_ *c = first_child(folder); c; c = next_sibling(c))
        path_below = path_below || c->on_path;
    for (const pym_test_case_ *c = first_child(folder); c; c = next_sibling(c)) {
        if (path_below && !c->on_path) continue;
        print_entry(c, level);
        // Levels start at 1 and depth 0 means no limit. With depth 2, level 1 descends because 1 <
        // 2, and level 2 prints its entries but goes no deeper.
        if (depth == 0 || level < depth) print_level(c, level + 1, depth);
    }
    // Only the outermost call has level 1, so the blank line comes once, after the whole tree.
    if (level == 1) std::printf("\n");
}

}  // namespace

void print_usage(const char *program, const char *message) {
    if (message) std::printf("\n%s\n", message);
    std::printf("\nUsage: %s [-h [depth]]            [-q|-d ][-b|-p] [-s] [-x <times>][-T <threads>][-P]\n"
                "            [-D <variables-list>]\n"
                "            [<folder-name>]* [<test-case-name>]\n",
                program ? program : "qel");
    for (const char *line : kUsageLines) std::printf("%s\n", line);
}

void print_tree(pym_suite_ *s, unsigned depth) {
    if (depth) std::printf("Only showing depth of %d !\n", static_cast<int>(depth));
    print_level(&s->top, 1, depth);
}

}  // namespace pym
