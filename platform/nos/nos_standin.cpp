/*
 * Answers a library's TTY, command, file-read and script operations from a table of canned
 * entries, logging each command, file read and script as it arrives. install() empties the shared
 * state and then hooks four functions into the library, which reach that state through state().
 * Tests fill the table with add() and afterwards read the log and the open and close counts. One
 * mutex guards all of it, so accessors return copies or plain numbers taken under the lock.
 */
#include "nos_standin.h"

#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "ops_hook.h"

namespace nos {
namespace {

struct State {
    std::mutex mu;
    std::vector<Entry> table;
    std::vector<Request> log;
    std::set<int> open;
    int next_tty = 1;
    int opens = 0, closes = 0;
    int script_rc = 0;
};

State &state() {
    static State s;
    return s;
}

bool fits(const Entry &e, const std::string &text) {
    if (!e.pattern) return e.match == text;
    regex_t re;
    // A pattern that does not compile fits nothing, and regfree is skipped because re holds a
    // compiled expression only after success.
    if (regcomp(&re, e.match.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
    const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

int create_tty(int *tty) {
    State &s = state();
    std::lock_guard lock(s.mu);
    *tty = s.next_tty++;
    s.open.insert(*tty);
    ++s.opens;
    return 0;
}

void destroy_tty(int tty) {
    State &s = state();
    std::lock_guard lock(s.mu);
    // Only a handle still in the set counts, so closing the same one twice raises closes once.
    if (s.open.erase(tty) != 0) ++s.closes;
}

void run_event_action(int tty, const ch_event_action *action, ch_pf_action_output **out, const ch_event *,
                      uint16_t) {
    const std::string text(action->param, strnlen(action->param, sizeof action->param));
    std::optional<std::string> output;
    std::chrono::milliseconds delay{0};
    {
        State &s = state();
        std::lock_guard lock(s.mu);
        // Logged before the lookup, so a request that no entry fits still shows up in the log.
        s.log.push_back({action->type == CH_EVENT_ACTION_FILE ? Kind::FileRead : Kind::Command, text,
                         action->type, tty});
        for (const Entry &e : s.table)
            if (fits(e, text)) {
                output = e.output;
                delay = e.delay;
                break;
            }
    }
    // The answer was copied out under the lock, which is free again by now: a slow entry holds up
    // its own caller, not other threads.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!output) return;
    // calloc's zeroes supply the terminator, which len counts too: "abc" takes 4 + 3 + 1 = 8 bytes
    // and has len 4. An entry holding an empty string still gives an output, of len 1, unlike one
    // without a value.
    auto *o = static_cast<ch_pf_action_output *>(std::calloc(1, sizeof(uint32_t) + output->size() + 1));
    if (o == nullptr) return;
    o->len = static_cast<uint32_t>(output->size() + 1);
    std::memcpy(o->text, output->data(), output->size());
    *out = o;
}

int run_script(int type, const char *script) {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.log.push_back({Kind::Script, script != nullptr ? script : "", type, -1});
    return s.script_rc;
}

const ch_pf_ops_hook kHook = {create_tty, destroy_tty, run_event_action, run_script};

}  // namespace

void install() {
    State &s = state();
    {
        std::lock_guard lock(s.mu);
        s.table.clear();
        s.log.clear();
        // next_tty is left alone, so handle numbers go on rising from one install to the next.
        s.open.clear();
        s.opens = s.closes = 0;
        s.script_rc = 0;
    }
    ch_pf_set_ops_hook(&kHook);
}

void uninstall() { ch_pf_set_ops_hook(nullptr); }

void add(Entry entry) {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.table.push_back(std::move(entry));
}

std::vector<Request> log() {
    State &s = state();
    std::lock_guard lock(s.mu);
    return s.log;
}

int opens() {
    State &s = state();
    std::lock_guard lock(s.mu);
    return s.opens;
}

int closes() {
    State &s = state();
    std::lock_guard lock(s.mu);
    return s.closes;
}

int open_ttys() {
    State &s = state();
    std::lock_guard lock(s.mu);
    return static_cast<int>(s.open.size());
}

void set_script_result(int rc) {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.script_rc = rc;
}

}  // namespace nos
