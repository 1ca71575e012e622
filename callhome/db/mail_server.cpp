// The five mail-server slots of the configuration record: compact, in
// ascending priority, equal priorities in their earlier order.
#include <wob/ch_trace.h>

#include <cstring>
#include <span>

#include "db/config_record.h"
#include "db/result.h"
#include "db/text_setting.h"

using namespace wob::db;

namespace {

using Slots = std::span<ch_mail_server, CH_MAIL_SERVER_COUNT>;

// A view of the live record, not a copy: writes through it change the configuration at once.
Slots slots() { return Slots(ch_get_database()->mail_servers); }

// An empty name alone marks a free slot; the priority is not looked at.
bool used(const ch_mail_server &s) { return s.name[0] != '\0'; }

// A stable selection sort: the used entries by priority, then the free
// slots zero-filled.
void resort(Slots s) {
    ch_mail_server aside[CH_MAIL_SERVER_COUNT];
    std::memcpy(aside, s.data(), sizeof aside);
    std::memset(s.data(), 0, s.size_bytes());
    for (ch_mail_server &out : s) {
        ch_mail_server *best = nullptr;
        // Starts one above the highest allowed priority, so an entry with priority 100 still
        // counts as lower. The strict comparison below keeps the earlier of two equals: priorities
        // 30, 10, 30 come out as 10, first 30, second 30.
        uint32_t lowest = CH_MAIL_SERVER_PRIORITY_MAX + 1;
        for (ch_mail_server &e : aside)
            if (used(e) && e.priority < lowest) {
                best = &e;
                lowest = e.priority;
            }
        // No used entry is left in aside, and the remaining slots stay zero from the memset.
        if (best == nullptr) break;
        out = *best;
        *best = ch_mail_server{};
    }
}

ch_mail_server *find(Slots s, const char *name) {
    for (ch_mail_server &e : s)
        if (used(e) && std::strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

// The name must be a terminated, non-empty host name: it goes into the SMTP URL.
bool valid_name(const ch_mail_server &entry) {
    // A length equal to the field's size means no NUL was found. That test must come before
    // has_control_char, which gets no length and needs terminated text.
    const std::size_t len = strnlen(entry.name, sizeof entry.name);
    return len != 0 && len < sizeof entry.name && !has_control_char(entry.name);
}

}  // namespace

int ch_set_mail_server(const ch_mail_server *entry, uint8_t add) {
    if (entry == nullptr) return kInvalidParam;
    // Checked for removals too: removing a server needs a priority in range, although only the
    // name selects the slot.
    if (entry->priority < CH_MAIL_SERVER_PRIORITY_MIN ||
        entry->priority > CH_MAIL_SERVER_PRIORITY_MAX)
        return kInvalidPriority;
    if (!valid_name(*entry)) return kInvalidParam;
    Slots s = slots();
    ch_mail_server *found = find(s, entry->name);
    if (add == 1) {
        if (found != nullptr) {
            // A known name is updated in place, so a name never takes two slots and a priority can
            // be changed even when all five are used.
            if (found->priority == entry->priority) return kNoChange;
            found->priority = entry->priority;
        } else {
            ch_mail_server *free_slot = nullptr;
            for (ch_mail_server &e : s)
                if (!used(e)) {
                    free_slot = &e;
                    break;
                }
            if (free_slot == nullptr) return kNoFreeMailServer;
            safe_strncpy(free_slot->name, entry->name, sizeof free_slot->name - 1);
            free_slot->priority = entry->priority;
        }
    } else {
        if (found == nullptr) return kMailServerNotFound;
        *found = ch_mail_server{};
    }
    // Each path that changed a slot ends here. Removing the first of three servers moves the other
    // two up, which keeps the used slots in front as the lookups expect.
    resort(s);
    return kOk;
}

int ch_set_default_mail_servers(void) {
    for (ch_mail_server &e : slots()) e = ch_mail_server{};
    return kOk;
}

int ch_get_mail_server(ch_mail_server *entry) {
    if (entry == nullptr) return kInvalidParam;
    Slots s = slots();
    if (entry->name[0] == '\0') {
        if (!used(s[0])) return kNoMoreEntries;
        *entry = s[0];
        return kOk;
    }
    // The given entry acts as a cursor, matched on name and priority. If that server was removed
    // or given another priority between two calls, the walk cannot continue and ends with
    // kNoSuchEntry.
    for (std::size_t i = 0; i < s.size() && used(s[i]); ++i) {
        if (std::strncmp(s[i].name, entry->name, sizeof entry->name) != 0 ||
            s[i].priority != entry->priority)
            continue;
        // The index test comes first so that s[i + 1] is not read past the fifth slot.
        if (i + 1 == s.size() || !used(s[i + 1])) return kNoMoreEntries;
        *entry = s[i + 1];
        return kOk;
    }
    return kNoSuchEntry;
}

void ch_get_mail_servers(ch_mail_server *out) {
    CH_TRACE(DB, TRACE, "Get mail servers.");
    if (out != nullptr) std::memcpy(out, slots().data(), slots().size_bytes());
}
