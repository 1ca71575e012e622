// The configuration-output filter against what a user would pick instead:
// `perl -pe` and GNU `sed -E` doing the same length-preserving masking over
// the same generated configuration (outputs checked equal byte for byte).
// Ours masks 1M lines in 99-line calls (no pause); the peers run once over
// the whole file, process start included (perl_process, sed_process). A
// second case is one call over 100k lines, which pauses 10 ms after every
// 100 lines by design (about 10 s: mask_one_call_design_pause). All
// in wall time: the peers' work is done by child processes.
#include <wob/wob_util.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const char *const kRules[] = {
    "username YYY password XXX", "snmp-server community XXX YYY", "ip address XXX_IP XXX_IP",
    "enable secret XXX_EOL",     "ntp server XXX_IP",
};

const char *const kPerl =
    // (a line read by -p keeps its newline: no class may take it)
    R"(s/^( *username +[^ \n]+ +password +)([^ \n]+)/$1.("X" x length $2)/e;)"
    R"(s/^( *snmp-server +community +)([^ \n]+)/$1.("X" x length $2)/e;)"
    R"(s/^( *ip +address +)(\d+\.\d+\.\d+\.\d+)( +)(\d+\.\d+\.\d+\.\d+)(?= |$)/$1.("X" x length $2).$3.("X" x length $4)/e;)"
    R"(s/^( *enable +secret +)(.+)$/$1.("X" x length $2)/e;)"
    R"(s/^( *ntp +server +)(\d+\.\d+\.\d+\.\d+)(?= |$)/$1.("X" x length $2)/e;)"
    R"(s/^( *hostname +)(.+)$/$1.("X" x length $2)/e;)";

// Each rule puts a marker (a newline: never inside a line) before the part
// to mask and walks it forward, one 'X' at a time.
const char *const kSed =
    R"(/^ *username +[^ ]+ +password +[^ ]/{s/^( *username +[^ ]+ +password +)/\1\n/;:a;s/\n([^ ])/X\n/;ta;s/\n//};)"
    R"(/^ *snmp-server +community +[^ ]/{s/^( *snmp-server +community +)/\1\n/;:b;s/\n([^ ])/X\n/;tb;s/\n//};)"
    R"(/^ *ip +address +[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+ +[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+( |$)/{s/^( *ip +address +)/\1\n/;:c;s/\n([^ ])/X\n/;tc;s/\n( +)/\1\n/;:d;s/\n([^ ])/X\n/;td;s/\n//};)"
    R"(/^ *enable +secret +./{s/^( *enable +secret +)/\1\n/;:e;s/\n(.)/X\n/;te;s/\n//};)"
    R"(/^ *ntp +server +[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+( |$)/{s/^( *ntp +server +)/\1\n/;:f;s/\n([^ ])/X\n/;tf;s/\n//};)"
    R"(/^ *hostname +./{s/^( *hostname +)/\1\n/;:g;s/\n(.)/X\n/;tg;s/\n//})";

constexpr int kPieceLines = 99;

std::string make_config(int lines) {
    std::string out;
    char buf[160];
    for (int i = 0; i < lines;) {
        const int n = i / 10;
        const char *fmt[] = {
            "hostname router-%d\n",
            "username admin%d password s3cret%d\n",
            "snmp-server community public%d RO\n",
            "interface GigabitEthernet0/%d\n",
            " description uplink to core %d\n",
            " ip address 10.%d.%d.1 255.255.255.0\n",
            " ipv6 address 2001:db8::%x/64\n",
            "enable secret 5 $1$mERr$%d\n",
            "ntp server 192.168.%d.%d prefer\n",
            "!\n",
        };
        for (const char *f : fmt) {
            if (i++ >= lines) break;
            std::snprintf(buf, sizeof buf, f, n % 251, (n / 251) % 251);
            out += buf;
        }
    }
    return out;
}

// Pieces of kPieceLines lines, each followed by a NUL.
std::string split_pieces(const std::string &text) {
    std::string out;
    int lines = 0;
    for (char c : text) {
        out += c;
        if (c == '\n' && ++lines % kPieceLines == 0) out += '\0';
    }
    out += '\0';
    return out;
}

void filter_pieces(std::string &pieces) {
    for (char *p = pieces.data(), *end = p + pieces.size(); p < end; p += std::strlen(p) + 1)
        ch_lib_filter_tiv_show_run_output(CH_FILTER_FLAG_HOSTNAME, p);
}

std::string join_pieces(const std::string &pieces) {
    std::string out;
    for (char c : pieces)
        if (c != '\0') out += c;
    return out;
}

struct Workload {
    ~Workload() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string input_path;
    std::string text;
    std::string pieces;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs argv with stdin from in and stdout to out; true on exit status 0.
bool run(const std::vector<std::string> &args, const std::string &in, const std::string &out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Workload &workload(int lines) {
    static std::vector<std::pair<int, std::unique_ptr<Workload>>> made;
    for (auto &[n, w] : made)
        if (n == lines) return *w;
    auto w = std::make_unique<Workload>();
    char tmpl[] = "/tmp/filter_bench.XXXXXX";
    w->dir = mkdtemp(tmpl);
    w->input_path = w->dir + "/config.txt";
    w->text = make_config(lines);
    std::ofstream(w->input_path, std::ios::binary) << w->text;
    w->pieces = split_pieces(w->text);
    ch_lib_init_tiv_show_run_filter(kRules, static_cast<int>(std::size(kRules)), nullptr, 0);
    made.emplace_back(lines, std::move(w));
    return *made.back().second;
}

// The peers' output must equal ours before any time counts.
bool peer_agrees(benchmark::State &state, Workload &w, const std::vector<std::string> &args) {
    std::string ours = w.pieces;
    filter_pieces(ours);
    std::string out = w.dir + "/peer.txt";
    if (!run(args, w.input_path, out)) {
        state.SkipWithError("peer failed to run");
        return false;
    }
    if (read_file(out) != join_pieces(ours)) {
        state.SkipWithError("peer output differs from ours");
        return false;
    }
    return true;
}

void peer(benchmark::State &state, const std::vector<std::string> &args) {
    Workload &w = workload(static_cast<int>(state.range(0)));
    if (!peer_agrees(state, w, args)) return;
    std::string out = w.dir + "/peer.txt";
    for (auto _ : state) run(args, w.input_path, out);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void mask_qel(benchmark::State &state) {
    Workload &w = workload(static_cast<int>(state.range(0)));
    std::string work;
    for (auto _ : state) {
        work = w.pieces;  // the text is masked in place: start each run afresh
        filter_pieces(work);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void mask_perl(benchmark::State &state) { peer(state, {"perl", "-pe", kPerl}); }
void mask_sed(benchmark::State &state) { peer(state, {"sed", "-E", kSed}); }

// One call over the whole text: the 10 ms pause after every 100 lines shows.
void one_call_qel(benchmark::State &state) {
    Workload &w = workload(static_cast<int>(state.range(0)));
    std::string work;
    for (auto _ : state) {
        work = w.text;
        ch_lib_filter_tiv_show_run_output(CH_FILTER_FLAG_HOSTNAME, work.data());
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(mask_qel)->Name("mask_99_line_calls:qel")->Arg(1000000)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(mask_perl)->Name("mask_99_line_calls:perl_process")->Arg(1000000)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(mask_sed)->Name("mask_99_line_calls:sed_process")->Arg(1000000)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(one_call_qel)->Name("mask_one_call_design_pause:qel")->Arg(100000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mask_perl)->Name("mask_one_call_design_pause:perl_process")->Arg(100000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mask_sed)->Name("mask_one_call_design_pause:sed_process")->Arg(100000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
