// The manager operations of profiles, their addresses and subscriptions.
#include <cstring>

#include "db/profile/address.h"
#include "db/mgr/mgr.h"
#include "db/mgr/mgr_locked.h"
#include "db/profile/subscription.h"

using namespace wob::db;

namespace {

// The comparison is by strcmp, so only the lower-case word is special; "ALL" is looked up like an
// ordinary profile name.
constexpr char kAll[] = "all";

}  // namespace

// Uses locked and not with_profile because the profile isn't expected to exist yet; with_profile
// would answer kProfileNotFound before anything was added.
int ch_mgr_add_profile(const char *name) {
    return locked([&] { return ch_add_profile(name); });
}
int ch_mgr_rename_profile(const char *old_name, const char *new_name) {
    return locked([&] { return ch_rename_profile(old_name, new_name); });
}
int ch_mgr_copy_profile(const char *source, const char *destination) {
    return locked([&] { return ch_copy_profile(source, destination); });
}
int ch_mgr_get_profile_name(char *name) {
    return locked([&] { return ch_get_profile_name(name); });
}
// Answers 1 or 0, not a result code, so it must not be compared with kOk. The answer holds only
// for the moment of the call, as the lock is released before the caller sees it.
int ch_mgr_is_profile_exist(const char *name) {
    return locked([&] { return ch_get_profile(name) != nullptr ? 1 : 0; });
}

int ch_mgr_rm_profile(const char *name) {
    // The word is tested before any lookup, because with_profile would search for a profile of
    // that name. Null skips strcmp, which can't take it, and goes on to the lookup.
    if (name != nullptr && std::strcmp(name, kAll) == 0)
        return locked([] { return ch_rm_all_user_profile(); });
    return with_profile(name, [](ch_profile *p) { return ch_rm_profile(p); });
}

// Follows the same two paths as ch_mgr_rm_profile: the reserved word resets all profiles in one
// locked section, another name resets that one profile or gives kProfileNotFound.
int ch_mgr_set_default_profile(const char *name) {
    if (name != nullptr && std::strcmp(name, kAll) == 0)
        return locked([] { return ch_set_default_all_profile(); });
    return with_profile(name, [](ch_profile *p) { return ch_set_default_profile(p); });
}

// Getter, setter and set-default of one profile setting.
#define CH_MGR_PROFILE_SETTING(setting, type)                                           \
    int ch_mgr_get_profile_##setting(const char *name, type *out) {                     \
        return with_profile(name, [&](ch_profile *p) {                                  \
            if (out != nullptr) *out = ch_get_profile_##setting(p);                     \
            return int(kOk);                                                            \
        });                                                                             \
    }                                                                                   \
    int ch_mgr_set_profile_##setting(const char *name, type value) {                    \
        return with_profile(name, [&](ch_profile *p) { return ch_set_profile_##setting(p, value); }); \
    }                                                                                   \
    int ch_mgr_set_default_profile_##setting(const char *name) {                        \
        return with_profile(name, [](ch_profile *p) { return ch_set_default_profile_##setting(p); }); \
    }

// Each line defines a getter, a setter and a set-default, and the type given must suit the
// ch_get_profile_ and ch_set_profile_ functions of that setting, or values are converted silently.
// A getter leaves out unwritten when the profile isn't found and accepts a null out, which then
// only tells whether the profile exists.
CH_MGR_PROFILE_SETTING(status, uint8_t)
CH_MGR_PROFILE_SETTING(anonymous, uint8_t)
CH_MGR_PROFILE_SETTING(report_data, uint16_t)
CH_MGR_PROFILE_SETTING(msg_format, uint32_t)
CH_MGR_PROFILE_SETTING(msg_size_limit, uint32_t)
CH_MGR_PROFILE_SETTING(transport_method, uint16_t)

#undef CH_MGR_PROFILE_SETTING

int ch_mgr_is_profile_duv(const char *name, uint8_t *out) {
    return with_profile(name, [&](ch_profile *p) {
        if (out != nullptr) *out = ch_is_profile_duv(p);
        return int(kOk);
    });
}

// Here addr is both input and output: an empty text asks for the first address, a stored address
// for the one after it. The lock is released between calls, so if another thread removes the
// current address during a walk, the next call gives kNoSuchEntry.
int ch_mgr_get_profile_addr(const char *name, uint16_t transport, char *addr) {
    return with_profile(name, [&](ch_profile *p) { return ch_get_profile_addr(p, transport, addr); });
}

int ch_mgr_set_default_profile_addr(const char *name, uint16_t transport) {
    return with_profile(name, [&](ch_profile *p) { return ch_set_default_profile_addr(p, transport); });
}

int ch_mgr_set_profile_addr(const char *name, uint8_t add, uint16_t transport, const char *addr) {
    return with_profile(name, [&](ch_profile *p) {
        // The reserved word clears the transport's whole list only when removing. With add equal
        // to 1 it is treated as an ordinary address, which for HTTP is refused since it has no URL
        // scheme.
        if (add != 1 && addr != nullptr && std::strcmp(addr, kAll) == 0)
            return ch_rm_profile_all_addr(p, transport);
        return ch_set_profile_addr(p, add, transport, addr);
    });
}

int ch_mgr_get_profile_subscribe_event(const char *name, ch_event_spec *spec) {
    return with_profile(name, [&](ch_profile *p) { return ch_get_profile_subscribe_event(p, spec); });
}

int ch_mgr_set_profile_subscribe_event(const char *name, uint8_t add, ch_event_spec *spec) {
    return with_profile(name,
                        [&](ch_profile *p) { return ch_set_profile_subscribe_event(p, add, spec); });
}

int ch_mgr_set_default_profile_subscribe_event(const char *name) {
    return with_profile(name, [](ch_profile *p) { return ch_set_default_profile_subscribe_event(p); });
}
