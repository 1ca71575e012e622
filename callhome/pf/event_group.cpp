/*
 * Flattens a constant table of event groups and their show commands into one heap block for the
 * caller. Each record is a ch_event_group followed directly by its ch_event_action entries, so
 * records differ in length and action_count tells where the next one starts. The size calculation
 * and the fill loop walk the same table, which keeps the block exactly as large as what is
 * written. Each call makes a fresh block that the caller must free.
 */
#include <wob/ch_pf_event.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <span>

namespace {

struct Group {
    const char *type;
    const char *subtype;
    uint16_t allowed_kinds;
    uint8_t anonymous_allowed;
    // A view of one of the static arrays below, not a copy.
    std::span<const char *const> commands;
};

constexpr const char *kInventoryDelta[] = {"show module", "show version", "show inventory"};
constexpr const char *kInventoryFull[] = {"show module",         "show version",
                                          "show inventory",      "show process status",
                                          "show process memory", "show process stack"};
constexpr const char *kConfiguration[] = {"show module", "show version", "show running-config"};
constexpr const char *kTest[] = {"show module", "show version"};
constexpr const char *kSyslog[] = {"show version", "show logging"};
constexpr const char *kVersionModule[] = {"show version", "show module"};

// Table order is the order of the records in the block. Both configuration groups share one
// command list.
constexpr Group kGroups[] = {
    {"inventory", "delta", CH_SUBSCRIBED_NORMAL, 1, kInventoryDelta},
    {"inventory", "full", CH_SUBSCRIBED_PERIODIC, 1, kInventoryFull},
    {"configuration", "full", CH_SUBSCRIBED_PERIODIC, 0, kConfiguration},
    {"configuration", "delta", CH_SUBSCRIBED_NORMAL, 0, kConfiguration},
    {"test", "", CH_SUBSCRIBED_NORMAL, 1, kTest},
    {"syslog", "", CH_SUBSCRIBED_PATTERN, 0, kSyslog},
    {"environment", "", CH_SUBSCRIBED_NORMAL, 0, kVersionModule},
    {"crash", "system crash", CH_SUBSCRIBED_NORMAL, 1, kVersionModule},
};

// For the present table this comes to 8 group headers and 23 actions.
constexpr std::size_t flat_size() {
    std::size_t size = 0;
    for (const auto &g : kGroups) size += sizeof(ch_event_group) + g.commands.size() * sizeof(ch_event_action);
    return size;
}

// strncpy leaves the last byte untouched, so a text that fills the field is terminated only
// because callers pass a zero-initialised struct.
template <std::size_t N>
void copy_text(char (&dst)[N], const char *src) {
    std::strncpy(dst, src, N - 1);
}

}  // namespace

WOB_PF_API void ch_pf_get_supported_event_groups(void **table, int *count) {
    // If either pointer is null, the other output is left unwritten too.
    if (table == nullptr || count == nullptr) return;
    *table = nullptr;
    *count = 0;
    auto *flat = static_cast<unsigned char *>(std::calloc(1, flat_size()));
    if (flat == nullptr) {
        CH_TRACE(API, ERROR, "Fail to calloc for event group");
        return;
    }
    unsigned char *p = flat;
    for (const auto &g : kGroups) {
        ch_event_group group{};
        group.enabled = 1;
        copy_text(group.type, g.type);
        copy_text(group.subtype, g.subtype);
        group.allowed_kinds = g.allowed_kinds;
        group.anonymous_allowed = g.anonymous_allowed;
        group.action_count = static_cast<uint32_t>(g.commands.size());
        // Copying from a local struct puts no alignment demand on p, wherever the preceding
        // actions end.
        std::memcpy(p, &group, sizeof group);
        p += sizeof group;
        for (const char *command : g.commands) {
            ch_event_action action{};
            action.type = CH_EVENT_ACTION_CLI;
            action.need_event_info = 0;
            action.anonymous_allowed = 1;
            copy_text(action.param, command);
            std::memcpy(p, &action, sizeof action);
            p += sizeof action;
        }
    }
    *table = flat;
    *count = static_cast<int>(std::size(kGroups));
}
