// The engine's tables: configuration and downloaded signatures, run and
// download statistics, the failure history and the registered events.
#include <cstring>
#include <string>
#include <string_view>

#include <wob/ch_time.h>
#include <wob/ch_trace.h>

#include "ds/db_view.h"
#include "ds/engine.h"
#include "ds/model/config.h"
#include "ds/model/failure.h"
#include "ds/queue_range.h"
#include "ds/show/out.h"
#include "ds/show/show.h"

namespace {

using wob::ds::engine;
using wob::ds::in_queue;
using wob::ds::show::Out;

// The zone of the table headers; empty when the offset cannot be read.
std::string zone_text() {
    char zone[16] = "";
    // After a failure the buffer is emptied again, so nothing half-written gets into a header.
    if (!ch_make_tzone_str(zone)) zone[0] = '\0';
    return zone;
}

std::string time_no_zone(const struct timespec &t) {
    // Starts empty, so a conversion that writes nothing shows as "n/a".
    char out[32] = "";
    ch_timespec_to_str_no_tzone(&t, out);
    return out[0] != '\0' ? out : "n/a";
}

std::string seconds_text(uint32_t ms) {
    char out[24];
    // The zero padding keeps the fraction right: 1050 ms gives "1.050", where a plain %u would
    // give "1.50". The largest uint32_t gives "4294967.295", well within the buffer.
    std::snprintf(out, sizeof out, "%u.%03u", ms / 1000, ms % 1000);
    return out;
}

template <typename F>
void each_installed(F &&f) {
    // Gives the tables a typed, read-only record in place of the untyped pointer.
    engine().installed.each([&](void *r) { f(*static_cast<const ds_info_t *>(r)); });
}

// One cut of a column text longer than width: the first part ends at the
// last blank among the first width - 1 characters, unless the width-th
// character or the one after it is a blank (or there is none); then it is
// width characters, and one blank after it is skipped.
struct Cut {
    size_t first; // length of the part shown on this line
    size_t rest;  // where the rest begins
};

// REQUIRES s longer than width, since s[width] is read. With width 16, "Interface flapping check"
// has its last early blank at 9 and letters at 15 and 16, so it gives {9, 10}: "Interface", then
// "flapping check". "Interface status down" has a blank at 16, so it gives {16, 17}: "Interface
// status", then "down".
Cut cut_column(std::string_view s, size_t width) {
    size_t blank = std::string_view::npos;
    // Stops before the width-th character, which is tested on its own below. Later blanks
    // overwrite earlier ones, so the last one wins.
    for (size_t i = 0; i + 1 < width; ++i)
        if (s[i] == ' ') blank = i;
    if (blank != std::string_view::npos && s[width - 1] != ' ' && s[width] != ' ') return {blank, blank + 1};
    return {width, s[width] == ' ' ? width + 1 : width};
}

constexpr size_t kNameWidth = 16;
constexpr size_t kErrorWidth = 28;

// Prints one failure as one or more lines, with the name and the error wrapped separately in their
// own columns. The first line is written up to the time before the error is looked at, so each
// path below has to finish that line first.
void failure_entry_show(const Out &o, const ds_failure_t &f) {
    DS_SHOW(o, "%-8s ", f.id);
    // The length is bounded by the array, so a name that fills it without a terminating zero is
    // still read correctly.
    const std::string_view name(f.name, strnlen(f.name, sizeof f.name));
    std::string first(name), rest;
    const bool has_rest = name.size() > kNameWidth;
    if (has_rest) {
        const Cut c = cut_column(name, kNameWidth);
        first = name.substr(0, c.first);
        rest = name.substr(c.rest);
    }
    DS_SHOW(o, "%-16s ", first.c_str());
    DS_SHOW(o, "%-5s %-19s ", call_home_ds_failure_stage2letter(f.stage), time_no_zone(f.time).c_str());

    std::string_view error(f.error, strnlen(f.error, sizeof f.error));
    // Both cases show "n/a". The view then points at a literal, which outlives it.
    if (error.empty() || error.substr(0, 7) == "Unknown") error = "n/a";
    // The error fits on the first line, so the rest of a long name gets a line of its own under
    // the name column.
    if (error.size() <= kErrorWidth) {
        DS_SHOW(o, "%-28s\n", std::string(error).c_str());
        if (has_rest) DS_SHOW(o, "%-8s %-16s\n", "", rest.c_str());
        return;
    }
    // Counts the lines printed so far, because the rest of the name shares the second one. An
    // error that gets here has at least two pieces, so that line is always reached.
    int line = 1;
    auto emit = [&](std::string_view piece) {
        // A view into the error has no terminating zero at its end, so %s needs this copy.
        const std::string p(piece);
        if (line == 1)
            DS_SHOW(o, "%-28s\n", p.c_str());
        else if (line == 2 && has_rest)
            DS_SHOW(o, "%-8s %-16s %-25s %-28s\n", "", rest.c_str(), "", p.c_str());
        else
            DS_SHOW(o, "%-51s %-28s\n", "", p.c_str());
        ++line;
    };
    // The condition is also what cut_column requires. Each cut removes at least one character, so
    // the loop ends: 60 characters without a blank give pieces of 28 and 28, and the last 4 are
    // printed after it.
    while (error.size() > kErrorWidth) {
        const Cut c = cut_column(error, kErrorWidth);
        emit(error.substr(0, c.first));
        error = error.substr(c.rest);
    }
    emit(error);
}

// The event entry that holds an active-event record.
const ds_event_entry_t *entry_of(const ds_active_event_t *record) {
    // A record without a signature has no list to search and is treated as not found.
    if (record == nullptr || record->event_sig == nullptr) return nullptr;
    for (const ds_event_entry_t *e : in_queue<ds_event_entry_t>(&record->event_sig->entries))
        if (&e->active == record) return e;
    return nullptr;
}

}  // namespace

extern "C" {

void call_home_ds_config_show(char **text, ch_output_buffer *ob) {
    const Out o{text, ob};
    o.put("\nCurrent diagnostic-signature settings:\n");
    o.put(call_home_ds_global_status_get() != 0 ? " Diagnostic-signature: enabled\n"
                                                : " Diagnostic-signature: disabled\n");
    const char *profile = call_home_ds_profile_get();
    DS_SHOW(o, " Profile: %s", profile);
    const ch_profile *p = ch_get_profile(profile);
    // The null test comes first, so the status is read only from a profile that was found. A name
    // without a profile shows as NONEXISTENT.
    DS_SHOW(o, " (status: %s)\n", p == nullptr ? "NONEXISTENT" : ch_get_profile_status(p) ? "ACTIVE" : "INACTIVE");
    o.put(" Environment variable:\n");
    // An empty queue gets this line in place of the list; the loop below then prints nothing.
    if (qel_queue_peek_head(&engine().env_vars) == nullptr) o.put("           Not yet set up\n");
    for (const ds_var_t *v : in_queue<ds_var_t>(&engine().env_vars)) DS_SHOW(o, "           %s: %s\n", v->name, v->value);
    o.put("\nDownloaded DSes:\n");
    DS_SHOW(o,
            "                                                             Last Update\n"
            "DS ID    DS Name                         Revision Status     (%s)\n",
            zone_text().c_str());
    o.put("-------- ------------------------------- -------- ---------- -------------------\n");
    // The header names the zone once, so the rows print their times without it.
    each_installed([&](const ds_info_t &info) {
        DS_SHOW(o, "%-8s %-31s %-8s %-10s %-19s\n", info.id, info.name, info.version,
                call_home_ds_status2str(info.status), time_no_zone(info.last_update).c_str());
    });
}

void call_home_ds_statistics_list_show(char **text, ch_output_buffer *ob) {
    const Out o{text, ob};
    o.put("                                           Triggered/     Average Run  Max Run\n"
          "DS ID     DS Name                          Max/Deinstall  Time(sec)    Time(sec)\n"
          "--------  -------------------------------  -------------  -----------  ---------\n");
    each_installed([&](const ds_info_t &info) {
        // Without content there are no flags, so the row shows the record's own limit and 'N'.
        const uint32_t flags = info.content != nullptr ? info.content->flags : 0;
        char counts[40];
        // Run count, limit and deinstall letter in one column: 3 runs of at most 10 with deinstall
        // at the limit give "3/10/Y". An immediate signature shows 0 as its limit.
        std::snprintf(counts, sizeof counts, "%u/%u/%c", info.run_stats.exec_count,
                      (flags & DS_FLAG_IMMEDIATE) != 0 ? 0u : info.exec_limit,
                      (flags & DS_FLAG_DEINSTALL_AT_LIMIT) != 0 ? 'Y' : 'N');
        DS_SHOW(o, "%-8s  ", info.id);
        DS_SHOW(o, "%-31s  ", info.name);
        DS_SHOW(o, "%-13s  ", counts);
        // Run times are kept in milliseconds, while the header promises seconds.
        DS_SHOW(o, "%-11s  ", seconds_text(info.run_stats.avg_run_time).c_str());
        DS_SHOW(o, "%-9s\n", seconds_text(info.run_stats.max_run_time).c_str());
    });
}

void call_home_ds_dnld_statistics_show(char **text, ch_output_buffer *ob) {
    const Out o{text, ob};
    o.put("\nDownload-type    In-queue      Fail    Success   Last request sent\n"
          "-------------   ----------    -----   ---------  -----------------------------\n");
    // The kind is both the index into the counters and the key for the row's name, and both ends
    // are included. A kind added outside these two would get no row.
    for (uint32_t kind = DS_DNLD_PERIODIC; kind <= DS_DNLD_ONDEMAND; ++kind) {
        const ds_dnld_stats_t &s = engine().dnld[kind];
        char last[32] = "";
        // Until a request has failed or succeeded the time column stays empty, even when some are
        // queued.
        if (s.failed != 0 || s.success != 0) ch_timespec_to_str(&s.last, last);
        DS_SHOW(o, "%-16s    %-5llu      %-8llu %-8llu %s\n", call_home_ds_dnld_stat_type2str(kind),
                static_cast<unsigned long long>(s.in_queue), static_cast<unsigned long long>(s.failed),
                static_cast<unsigned long long>(s.success), last);
    }
}

void call_home_ds_failure_list_show(char **text, ch_output_buffer *ob) {
    const Out o{text, ob};
    o.put("Stage: D - Download, P - Parsing, F - File saving, A - Acting, U - Unknown\n"
          "       R - Registration, S - Sign verification\n\n");
    DS_SHOW(o,
            "                                Last Failed Time\n"
            "DS ID    DS Name          Stage (%s)         Error String\n",
            zone_text().c_str());
    o.put("-------- ---------------- ----- ------------------- ----------------------------\n");
    // Every entry may take several lines, so the rows are laid out by failure_entry_show and not
    // by one format here.
    engine().failures.each([&](void *r) { failure_entry_show(o, *static_cast<const ds_failure_t *>(r)); });
}

void call_home_ds_register_list_show(char **text, ch_output_buffer *ob) {
    const Out o{text, ob};
    o.put("DS ID            EID      <Type,Subtype>      everity\n"
          "---------------- -------- ------------------- --------\n");
    // The step is in the loop header, so the continues below skip a row without losing the place
    // in the list.
    for (qel_list_elem *e = qel_list_get_head(engine().active.list()); e != nullptr; e = ds_list_elem_next(e)) {
        const auto *record = static_cast<const ds_active_event_t *>(ds_list_elem_data(e));
        if (record == nullptr) continue;
        // Records of any other kind are traced and left out of the table.
        if (record->kind != 0) {
            CH_TRACE(DS, ERROR, "Not support event qualifer in script");
            continue;
        }
        // The registered event's own spec beside its id.
        const ds_event_entry_t *entry = entry_of(record);
        // The entry must be tested first: a non-null one proves that the record has an event
        // signature, which the next tests follow to reach the owner's id.
        if (entry == nullptr || record->event_sig->content == nullptr || record->event_sig->content->owner == nullptr)
            continue;
        DS_SHOW(o, "%-16s ", record->event_sig->content->owner->id);
        DS_SHOW(o, "%-8d  ", static_cast<int>(record->event_id));
        DS_SHOW(o, "<%-8s,%-8s>  %-8d\n", entry->spec.event_type, entry->spec.event_subtype,
                static_cast<int>(entry->spec.event_severity));
    }
}

}  // extern "C"
