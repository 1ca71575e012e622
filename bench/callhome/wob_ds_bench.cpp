// The signature engine's hot paths beside what a user would reach for: the
// lookup of an installed signature by id text (std::map by id value, the
// same parse), the lookup of an active event by event id
// (std::unordered_map), each at 10 and 10,000 entries; and the expansion of
// a text with 64 references (a std::string rebuilt piece by piece).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ds/active.h"
#include "ds/engine.h"
#include "ds/model/config.h"
#include "ds/model/installed.h"
#include "ds/model/validate.h"
#include "ds/vars/vars.h"
#include "engine_reset.h"

namespace {

// Ids spread over the 8-digit range, written with and without leading zeros.
std::vector<std::string> make_ids(size_t n) {
    // The fixed seed gives the same ids for a given n at each call, so the engine and the map are
    // filled and probed with the same set.
    std::mt19937 rng(37);
    std::vector<std::string> ids;
    std::map<uint32_t, bool> seen;
    while (ids.size() < n) {
        // The remainder is 0 to 99999998, so v runs from 1 to 99999999: never zero and never more
        // than eight digits.
        const uint32_t v = 1 + rng() % 99999999u;
        // A number drawn twice is skipped, as two spellings such as "4711" and "00004711" have one
        // id value and would collide in a table keyed by it.
        if (!seen.emplace(v, true).second) continue;
        char buf[16];
        // Indexes 0, 4, 8 and so on are padded to eight digits, the others written plain: 4711
        // becomes "00004711" or "4711".
        std::snprintf(buf, sizeof buf, ids.size() % 4 == 0 ? "%08u" : "%u", v);
        ids.emplace_back(buf);
    }
    return ids;
}

// The probe order: every id once, shuffled.
std::vector<size_t> probes(size_t n) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Seeded afresh at each call, so rivals of the same size walk the same order. Shuffling keeps
    // the probes from following insertion order.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    return order;
}

void info_lkup_qel(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    // The engine is shared by the whole process, and the library may call this function several
    // times with growing iteration counts. Each call therefore starts from an empty engine and
    // leaves one behind.
    wob::ds::reset_engine();
    call_home_ds_db_init();
    const auto ids = make_ids(n);
    for (const std::string &id : ids) {
        ds_info_t *info = call_home_ds_info_create();
        // An eight-digit id uses up the whole count, so strncpy adds no terminator; a shorter one
        // is padded with zeros to eight bytes.
        std::strncpy(info->id, id.c_str(), 8);
        call_home_ds_info_list_insert(info);
    }
    const auto order = probes(n);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call_home_ds_info_lkup(ids[order[i]].c_str()));
        if (++i == n) i = 0;
    }
    wob::ds::reset_engine();
}

void info_lkup_std_map(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto ids = make_ids(n);
    std::map<uint32_t, std::vector<char>> map;
    // Keyed by number, so padded and plain spellings meet in one key. Each value is a heap block
    // as large as a signature record.
    for (const std::string &id : ids) map.emplace(ds_id_value(id.c_str()), std::vector<char>(sizeof(ds_info_t)));
    const auto order = probes(n);
    size_t i = 0;
    for (auto _ : state) {
        // The text is converted inside the timed loop, as the engine's lookup also starts from the
        // id text.
        const auto it = map.find(ds_id_value(ids[order[i]].c_str()));
        benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second.data());
        if (++i == n) i = 0;
    }
}

std::vector<uint32_t> make_eids(size_t n) {
    std::vector<uint32_t> eids(n);
    // Gives 1, 4, 7 and so on; for n = 10 the last id is 28.
    for (size_t i = 0; i < n; ++i) eids[i] = static_cast<uint32_t>(1 + i * 3);  // as the event manager counts
    return eids;
}

void active_lkup_qel(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    wob::ds::reset_engine();
    call_home_ds_db_init();
    const auto eids = make_eids(n);
    // Sized once and not grown afterwards: the engine is handed the address of each record, and a
    // reallocation would leave those pointers dangling.
    std::vector<ds_active_event_t> recs(n);
    for (size_t i = 0; i < n; ++i) {
        recs[i].event_id = eids[i];
        call_home_ds_active_add(&recs[i]);
    }
    const auto order = probes(n);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call_home_ds_active_lkup(eids[order[i]]));
        if (++i == n) i = 0;
    }
    // Runs while recs still exists, since the engine was given pointers into it.
    wob::ds::reset_engine();
}

void active_lkup_std_unordered_map(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto eids = make_eids(n);
    std::vector<ds_active_event_t> recs(n);
    std::unordered_map<uint32_t, ds_active_event_t *> map;
    for (size_t i = 0; i < n; ++i) map.emplace(eids[i], &recs[i]);
    const auto order = probes(n);
    size_t i = 0;
    for (auto _ : state) {
        const auto it = map.find(eids[order[i]]);
        benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
        if (++i == n) i = 0;
    }
}

// "show interface $ds_v0 ... " with 64 references to 8 variables of 8 to
// 15 characters, as a command text.
struct Text64 {
    // Must keep its size once the constructor has run, because each reference points at the delta
    // of an entry here.
    std::vector<ds_var_t> vars = std::vector<ds_var_t>(8);
    std::string written;
    ds_tag_var_t *text = nullptr;

    Text64() {
        for (size_t v = 0; v < vars.size(); ++v) {
            std::snprintf(vars[v].name, sizeof vars[v].name, "ds_var%u", static_cast<unsigned>(v % 10));
            vars[v].kind = DS_VAR_ENV;
            // The length is 9 + v: "Gi0/0xxxx" has 9 characters, and variable 7 has 16.
            ds_var_value_set(&vars[v], ("Gi0/" + std::to_string(v) + std::string(4 + v, 'x')).c_str());
        }
        text = ds_tag_var_new(64);
        text->use = DS_TEXT_COMMAND;
        for (uint32_t r = 0; r < 64; ++r) {
            written += "show interface ";
            ds_var_ref_t &ref = text->refs[r];
            ref.text = text;
            // The offset of the '$'. The lead-in has 15 characters and "$ds_var0; " has 10, so the
            // positions are 15, 40, 65 and so on.
            ref.pos = static_cast<uint32_t>(written.size());
            const ds_var_t &v = vars[r % vars.size()];
            std::strcpy(ref.name, v.name);
            ref.kind = DS_VAR_ENV;
            ref.resolved = 1;
            ref.value = v.value;
            ref.delta = &v.delta;
            written += std::string("$") + v.name + "; ";
        }
        text->written = strdup(written.c_str());
        // Counts the terminator: 64 pieces of 25 characters make 1600, stored as 1601.
        text->written_len = static_cast<uint32_t>(written.size() + 1);
        text->ref_cnt = text->bound_cnt = 64;
    }
    // Runs before vars is destroyed, so the references never outlive the variables they point to.
    // A copied Text64 would free the same text twice.
    ~Text64() { call_home_ds_tag_var_free(text); }
};

void expand64_qel(benchmark::State &state) {
    Text64 t;
    for (auto _ : state) {
        call_home_ds_tag_var_fbuf_update(t.text);
        benchmark::DoNotOptimize(t.text->expanded);
    }
}

void expand64_std_string(benchmark::State &state) {
    Text64 t;
    const ds_tag_var_t *text = t.text;
    for (auto _ : state) {
        std::string out;
        size_t read = 0;
        for (uint32_t r = 0; r < text->ref_cnt; ++r) {
            const ds_var_ref_t &ref = text->refs[r];
            // Copies the literal stretch before the reference. The first round takes 15
            // characters, then read becomes 15 + 1 + 7 = 23, past "$ds_var0"; the second takes 23
            // to 40, "; show interface ".
            out.append(t.written, read, ref.pos - read);
            out.append(ref.value);
            read = ref.pos + 1 + std::strlen(ref.name);
        }
        // The tail after the last reference, here "; ".
        out.append(t.written, read, std::string::npos);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(info_lkup_qel)->Name("ds_info_lkup:qel")->Arg(10)->Arg(10000);
BENCHMARK(info_lkup_std_map)->Name("ds_info_lkup:std_map")->Arg(10)->Arg(10000);
BENCHMARK(active_lkup_qel)->Name("ds_active_lkup:qel")->Arg(10)->Arg(10000);
BENCHMARK(active_lkup_std_unordered_map)->Name("ds_active_lkup:std_unordered_map")->Arg(10)->Arg(10000);
BENCHMARK(expand64_qel)->Name("ds_expand_64:qel");
BENCHMARK(expand64_std_string)->Name("ds_expand_64:std_string");

BENCHMARK_MAIN();
