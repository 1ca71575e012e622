/*
 * Turns the arguments of a test program into a CommandLine without acting on them.
 * parse_command_line splits the arguments at blanks into one list of words, then walks the options
 * from word 1, looks each up in kOptions and has apply_value or apply_flag store it. The first
 * word that doesn't start with "-" ends the options, and path_begin marks where the case path
 * starts. Errors are left as flags in the result, so a caller has to look at those before it uses
 * the rest.
 */
#include "cmdline.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pym {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Decimal value of a word, saturated at the int range; 0 for no digits.
long long to_number(const std::string &w) {
    // Stops at the first character that isn't part of a number: "12x" gives 12 and "x" gives 0.
    return std::strtoll(w.c_str(), nullptr, 10);
}

int to_int(const std::string &w) {
    long long v = to_number(w);
    // Clamped before the cast, so 3000000000 becomes 2147483647 instead of a wrapped value.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A following word that is a nonzero number (digits only) is -h's depth.
bool depth_word(const std::string &w, unsigned *depth) {
    // Nine digits give at most 999999999, which fits an unsigned, so no overflow check is needed
    // after the conversion.
    if (w.empty() || w.size() > 9) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    unsigned long v = std::strtoul(w.c_str(), nullptr, 10);
    // 0 already means unlimited depth in CommandLine, so a word "0" is not taken and stays for the
    // path.
    if (v == 0) return false;
    *depth = static_cast<unsigned>(v);
    return true;
}

enum class Opt {
    kNone, kHelp, kQuiet, kDebug, kBasic, kPerf, kStrict, kRepeat, kThreads, kProcess,
    kVars, kForkId, kSlot, kShmRes, kSpawn, kSeq, kTraceForks, kNodeNum,
};

struct OptName {
    std::string_view name;
    Opt opt;
    bool takes_value;
};

// Names are compared as whole words, so "-s", "-seq" and "-spawn_count" don't get in each other's
// way and the order of entries has no effect. takes_value decides whether the parser uses up the
// following word.
constexpr OptName kOptions[] = {
    {"-h", Opt::kHelp, false},      {"-q", Opt::kQuiet, false},
    {"-d", Opt::kDebug, false},     {"-b", Opt::kBasic, false},
    {"-p", Opt::kPerf, false},      {"-s", Opt::kStrict, false},
    {"-x", Opt::kRepeat, true},     {"-T", Opt::kThreads, true},
    {"-P", Opt::kProcess, false},   {"-D", Opt::kVars, true},
    {"-fork_id", Opt::kForkId, true}, {"-shm_results_slot_id", Opt::kSlot, true},
    {"-shm_res", Opt::kShmRes, true}, {"-spawn_count", Opt::kSpawn, true},
    {"-seq", Opt::kSeq, true},      {"-trace-forks", Opt::kTraceForks, false},
    {"-node_num", Opt::kNodeNum, true},
};

const OptName *find_option(const std::string &w) {
    for (const auto &o : kOptions)
        if (o.name == w) return &o;
    return nullptr;
}

void apply_value(CommandLine &cl, Opt opt, const std::string &v) {
    switch (opt) {
    case Opt::kRepeat: cl.repeat = to_number(v); break;
    case Opt::kThreads: {
        long long n = to_number(v);
        // Words without a number read as 0 and land here too. Large values are cut rather than
        // refused: 70000 becomes 65535.
        if (n < 1) {
            cl.threads_error = true;
            cl.threads = 0;
        } else {
            cl.threads = n > 0xffff ? 0xffff : static_cast<unsigned>(n);
        }
        break;
    }
    case Opt::kVars: cl.var_lists.push_back(v); break;
    case Opt::kForkId: cl.fork_id = to_int(v); break;
    case Opt::kSlot: cl.slot_index = to_int(v); break;
    case Opt::kShmRes: cl.shm_res = v; break;
    case Opt::kSpawn: cl.spawn_count = to_int(v); break;
    case Opt::kSeq: cl.seq = to_int(v); break;
    case Opt::kNodeNum: cl.node_num = to_int(v); break;
    default: break;
    }
}

void apply_flag(CommandLine &cl, Opt opt) {
    switch (opt) {
    case Opt::kQuiet: cl.verbosity = 0; break;
    case Opt::kDebug: cl.verbosity = 2; break;
    // The default of 3 has both bits set; -b leaves 1 and -p leaves 2. These assign rather than
    // combine, so after "-b -p" only 2 remains.
    case Opt::kBasic: cl.types = 1; break;
    case Opt::kPerf: cl.types = 2; break;
    case Opt::kStrict: cl.strict = true; break;
    case Opt::kProcess: cl.process_flag = true; break;
    case Opt::kTraceForks: cl.trace_forks = true; break;
    default: break;
    }
}

}  // namespace

// Runs of blanks and tabs produce no empty words, which the parser relies on when it looks at the
// first character of a word.
void split_words(const char *text, std::vector<std::string> &words) {
    const char *p = text;
    while (*p) {
        while (is_blank(*p)) ++p;
        if (!*p) break;
        const char *start = p;
        while (*p && !is_blank(*p)) ++p;
        size_t len = static_cast<size_t>(p - start);
        words.emplace_back(start, len < kWordMax ? len : kWordMax);
    }
}

CommandLine parse_command_line(int argc, const char *const *argv) {
    CommandLine cl;
    // Splitting comes before any option is read, so a single argument "-x 3" works the same as the
    // two arguments "-x" and "3".
    for (int i = 0; i < argc; ++i)
        if (argv[i]) split_words(argv[i], cl.words);
    size_t i = 1;
    const size_t n = cl.words.size();
    while (i < n && cl.words[i][0] == '-') {
        const OptName *o = find_option(cl.words[i]);
        if (!o) {
            // i stays on the unknown word, so path_begin will point at it. invalid_option has to
            // be checked before the path is used.
            cl.invalid_option = true;
            break;
        }
        if (o->takes_value) {
            if (i + 1 >= n) {  // a value option as the last word ends the options
                i = n;
                break;
            }
            // The next word is taken as it is, even when it starts with "-": "-seq -1" stores -1.
            apply_value(cl, o->opt, cl.words[i + 1]);
            i += 2;
            continue;
        }
        if (o->opt == Opt::kHelp) {
            cl.help = true;
            // The depth is optional: in "-h 3 a" the 3 is used up and the path starts at "a",
            // while in "-h a" the word "a" is left for the path.
            if (i + 1 < n && depth_word(cl.words[i + 1], &cl.help_depth)) ++i;
        } else {
            apply_flag(cl, o->opt);
        }
        ++i;
    }
    cl.path_begin = i < n ? i : n;
    return cl;
}

}  // namespace pym
