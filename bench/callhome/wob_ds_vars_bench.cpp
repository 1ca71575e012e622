// Signature variables: one environment-variable update used in 4 texts of
// each of 1,000 signatures (the engine re-expands only the users on the
// variable's list) beside rebuilding every text from its written text with
// std::string; and the reparse (binding and expansion) of a 1 MiB signature
// with 2,000 references.
#include <benchmark/benchmark.h>

#include <wob/ch_trace.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ds/engine.h"
#include "ds/model/info.h"
#include "ds/parse/parse.h"
#include "ds/vars/var_ops.h"

namespace {

std::string el(const std::string &name, const std::string &text, const std::string &attrs = "") {
    return "<ds:" + name + attrs + ">" + text + "</ds:" + name + ">";
}

std::string doc(const std::string &id, const std::string &body) {
    return "<?xml version=\"1.0\"?>\n<ds:DiagnosticSignatures>" + el("SignatureID", id) + el("Version", "1") + body +
           "</ds:DiagnosticSignatures>";
}

// Four texts naming $ds_x among 12 that name other, absent variables.
std::string small_body() {
    std::string cmds;
    for (int i = 0; i < 16; ++i)
        cmds += el("CommandElement", i % 4 == 0 ? "show interface $ds_x counters errors detail"
                                                : "show interface $ds_y" + std::to_string(i) + " counters");
    return el("ActionOrderedList", el("CmdActionElement", cmds));
}

struct Fleet {
    std::vector<ds_info_t *> sigs;
    ds_var_t *var = nullptr;
    Fleet() {
        ch_set_debug_flag(0);
        var = call_home_ds_env_var_add("ds_x", "GigabitEthernet0/0");
        const std::string body = small_body();
        for (int k = 0; k < 1000; ++k) {
            ds_info_t *info = call_home_ds_info_create();
            call_home_ds_xml_parse(info, doc(std::to_string(k + 1), body).c_str());
            call_home_ds_content_reparse(info);
            sigs.push_back(info);
        }
    }
};

Fleet &fleet() {
    static Fleet f;
    return f;
}

void update_qel(benchmark::State &state) {
    Fleet &f = fleet();
    const char *values[] = {"GigabitEthernet0/1", "TenGigabitEthernet1/0/24"};
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(call_home_ds_env_var_update(f.var, values[i++ & 1]));
}

// What a user without users lists does: every text of every signature
// rebuilt from its written text with the variables' current values.
void update_std_string(benchmark::State &state) {
    Fleet &f = fleet();
    std::vector<std::string> written;
    for (ds_info_t *info : f.sigs)
        for (void *e = qel_queue_peek_head(&info->content->texts); e != nullptr; e = qel_queue_get_next(e))
            written.emplace_back(static_cast<ds_tag_var_t *>(e)->written);
    std::vector<std::string> expanded(written.size());
    std::map<std::string, std::string> vars{{"ds_x", ""}};
    const char *values[] = {"GigabitEthernet0/1", "TenGigabitEthernet1/0/24"};
    int v = 0;
    for (auto _ : state) {
        vars["ds_x"] = values[v++ & 1];
        for (size_t i = 0; i < written.size(); ++i) {
            const std::string &w = written[i];
            std::string &out = expanded[i];
            out.clear();
            size_t pos = 0;
            for (size_t d = w.find('$'); d != std::string::npos; d = w.find('$', pos)) {
                out.append(w, pos, d - pos);
                size_t e = d + 1;
                while (e < w.size() && (std::isalnum(static_cast<unsigned char>(w[e])) || w[e] == '_')) ++e;
                auto it = vars.find(w.substr(d + 1, e - d - 1));
                if (it != vars.end())
                    out += it->second;
                else
                    out.append(w, d, e - d);
                pos = e;
            }
            out.append(w, pos, std::string::npos);
        }
        benchmark::DoNotOptimize(expanded.data());
    }
}

// 1 MiB: 2,000 command texts of about 240 bytes with one reference each,
// between 2,000 without.
void reparse_1m(benchmark::State &state) {
    ch_set_debug_flag(0);
    std::string cmds;
    const std::string pad(220, 'x');
    for (int i = 0; i < 2000; ++i)
        cmds += el("CommandElement", "show " + pad + " $ds_x" + std::to_string(i % 7)) +
                el("CommandElement", "show " + pad + " counters");
    const std::string text = doc("7", el("ActionOrderedList", el("CmdActionElement", cmds)));
    std::vector<ds_var_t *> vars;
    for (int i = 0; i < 7; ++i)
        vars.push_back(call_home_ds_env_var_add(("ds_x" + std::to_string(i)).c_str(), "value"));
    for (auto _ : state) {
        state.PauseTiming();
        ds_info_t *info = call_home_ds_info_create();
        if (call_home_ds_xml_parse(info, text.c_str()) != 0 || info->content->refs_total != 2000) {
            state.SkipWithError("parse failed");
            call_home_ds_info_free(info);
            break;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(call_home_ds_content_reparse(info));
        state.PauseTiming();
        call_home_ds_info_free(info);
        state.ResumeTiming();
    }
    for (ds_var_t *v : vars) call_home_ds_env_var_del(v);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(update_qel)->Name("ds_env_update_1000x4:qel")->Unit(benchmark::kMicrosecond);
BENCHMARK(update_std_string)->Name("ds_env_update_1000x4:std_string")->Unit(benchmark::kMicrosecond);
// Each round parses the document first, outside the timing: a fixed count
// keeps the run short.
BENCHMARK(reparse_1m)->Name("ds_reparse_1m:qel")->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK_MAIN();
