// Random operation sequences against a reference model: after every step the
// profiles and their subscriptions match the model, the event manager's
// registrations are exactly those the model's conditions allow (plus the
// test subscription of each profile with another registered), and every
// registered id leads back to a live entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "db/active_event.h"
#include "db_fixture.h"

namespace {

using namespace wob::test;

// test_flag is true just for the test subscription added automatically. One that the user
// subscribes to has the same type and subtype but the flag is false, and copying treats the two
// differently.
struct MSub {
    ch_event_spec spec;
    bool test_flag;
};

// The default values are those of a new user profile: enabled, not anonymous and without
// subscriptions.
struct MProfile {
    std::string name;
    bool builtin = false;
    uint8_t enabled = 1, anonymous = 0;
    std::vector<MSub> subs;  // queue order: spec bytes ascending
};

bool spec_less(const ch_event_spec &a, const ch_event_spec &b) {
    // Compares the whole struct, including the bytes behind the end of each string, so both sides
    // must fill unused space in the same way.
    return std::memcmp(&a, &b, sizeof a) < 0;
}

bool test_group(const ch_event_spec &s) {
    return std::strcmp(s.event_type, "test") == 0 && s.event_subtype[0] == '\0';
}

// Decides whether a new subscription meets an old one. Severity is left out, and the parameter
// counts only for subscribed type 2: "A.*" with severity 3 and 5 are the same subscription, "A.*"
// and "B.*" are two. For type 4 a different parameter is still the same subscription.
bool same_identity(const ch_event_spec &a, const ch_event_spec &b) {
    return std::strcmp(a.event_type, b.event_type) == 0 &&
           std::strcmp(a.event_subtype, b.event_subtype) == 0 &&
           a.event_subscribed_type == b.event_subscribed_type &&
           (a.event_subscribed_type != 2 || std::strcmp(a.event_param, b.event_param) == 0);
}

// The platform's event groups that allow anonymous reporting.
bool allows_anonymous(const ch_event_spec &s) {
    const std::string t = s.event_type, st = s.event_subtype;
    // Inventory and test pass with any subtype, crash only as "system crash". The syslog,
    // environment and configuration entries of the pool are refused.
    return (t == "inventory") || t == "test" || (t == "crash" && st == "system crash");
}

bool iequal(const std::string &a, const std::string &b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

class Model {
public:
    bool service = false, contact = false;
    std::vector<MProfile> profiles;

    // The pointer leads into the vector, so it is good only until a profile is added or removed.
    MProfile *find(const std::string &name) {
        for (auto &p : profiles)
            if (iequal(p.name, name)) return &p;
        return nullptr;
    }

    // Finds the first entry of the test group, whether added automatically or by the user, or
    // gives -1.
    static int find_test(const MProfile &p) {
        for (size_t i = 0; i < p.subs.size(); ++i)
            if (test_group(p.subs[i].spec)) return static_cast<int>(i);
        return -1;
    }

    static void insert(MProfile &p, const ch_event_spec &spec, bool test_flag) {
        // lower_bound finds the first entry not below the new one, so the list stays sorted and
        // can be compared with the real queue by position.
        auto at = std::lower_bound(p.subs.begin(), p.subs.end(), spec,
                                   [](const MSub &s, const ch_event_spec &v) { return spec_less(s.spec, v); });
        p.subs.insert(at, MSub{spec, test_flag});
    }

    static void add_event(MProfile &p, const ch_event_spec &spec) {
        // The new entry goes in first and only then is a test subscription looked for. The first
        // syslog entry thus brings a second entry with it, while a subscription that is itself of
        // the test group satisfies the search and brings none.
        insert(p, spec, false);
        if (find_test(p) < 0) insert(p, make_spec("test", "", 1, 1, "", p.name.c_str()), true);
    }

    static int set_event(MProfile &p, bool add, const ch_event_spec &spec) {
        // The built-in is refused before anything is searched, so 21 wins over 15 and 16.
        if (p.builtin) return 21;
        int found = -1;
        for (size_t i = 0; i < p.subs.size() && found < 0; ++i)
            if (same_identity(p.subs[i].spec, spec)) found = static_cast<int>(i);
        if (!add) {
            // Unsubscribing what is not there gives 16. A successful removal takes out just the
            // matching entry: the test subscription stays behind even when it is the last one, and
            // it can be removed by itself.
            if (found < 0) return 16;
            p.subs.erase(p.subs.begin() + found);
            return 0;
        }
        if (found >= 0) {
            // The reference points into the list, so it is used only before the erase below.
            const ch_event_spec &old = p.subs[found].spec;
            if (spec.event_subscribed_type == 4)
                return std::strcmp(old.event_param, spec.event_param) == 0 ? 15 : 13;
            // The same severity gives 15, another one replaces the old entry. Subscribing to
            // "test" with severity 3 while the automatic entry has 1 therefore removes the
            // automatic one and stores the user's, with test_flag false.
            if (old.event_severity == spec.event_severity) return 15;
            p.subs.erase(p.subs.begin() + found);
        }
        add_event(p, spec);
        return 0;
    }

    void copy(const MProfile &src, const std::string &name) {
        // The copy is built apart and appended last, because src lies in the same vector and
        // appending may move it.
        MProfile c{name, false, src.enabled, src.anonymous, {}};
        for (const MSub &s : src.subs) {
            // The automatic test subscription names its owner, so it is not copied; add_event
            // makes one for the new name.
            if (s.test_flag) continue;
            // An entry copied earlier may already have brought in an automatic test subscription.
            // When the source's own one of the same identity follows, the automatic one has to
            // give way, or the copy would hold two.
            const int t = find_test(c);
            if (t >= 0 && c.subs[t].test_flag && same_identity(c.subs[t].spec, s.spec))
                c.subs.erase(c.subs.begin() + t);
            add_event(c, s.spec);
        }
        profiles.push_back(c);
    }

    // (subscriber name, spec bytes) of every entry that must be registered.
    std::vector<std::pair<std::string, std::string>> expected() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const MProfile &p : profiles) {
            const int t = find_test(p);
            bool any = false;
            for (size_t i = 0; i < p.subs.size(); ++i) {
                // The test entry does not qualify by itself; it is decided after the loop from
                // what the other entries did.
                if (static_cast<int>(i) == t) continue;
                const ch_event_spec &s = p.subs[i].spec;
                // An anonymous profile needs no contact but is limited to the groups that allow
                // it. With the service on and no contact, an enabled anonymous profile registers
                // "crash/system crash" but not "syslog"; a profile that is not anonymous registers
                // neither.
                const bool ok = service && (p.anonymous || contact) && p.enabled &&
                                (!p.anonymous || allows_anonymous(s));
                if (!ok) continue;
                any = true;
                out.emplace_back(p.name, bytes(s));
            }
            // A profile with only a test subscription registers nothing at all.
            if (any && t >= 0) out.emplace_back(p.name, bytes(p.subs[t].spec));
        }
        // Sorted on both sides before comparing, since the order in which entries were registered
        // is not part of the rule.
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string bytes(const ch_event_spec &s) {
        // The length is given explicitly, because the struct contains zero bytes at which a plain
        // C string would end.
        return std::string(reinterpret_cast<const char *>(&s), sizeof s);
    }
};

// Chosen so that entries meet: same identity with another severity, the same type with another
// pattern, type 4 with another schedule string, and the test group itself. Groups that allow and
// refuse anonymous reporting are both present.
const std::vector<ch_event_spec> kPool = {
    make_spec("syslog", "", 2, 3, "A.*"),
    make_spec("syslog", "", 2, 5, "A.*"),
    make_spec("syslog", "", 2, 3, "B.*"),
    make_spec("environment", "", 1, 2),
    make_spec("environment", "", 1, 4),
    make_spec("crash", "system crash", 1, 1),
    make_spec("inventory", "delta", 1, 2),
    make_spec("configuration", "delta", 1, 2),
    make_spec("inventory", "full", 4, 1, "0 1 * * *"),
    make_spec("inventory", "full", 4, 1, "0 2 * * *"),
    make_spec("configuration", "full", 4, 1, "5 1 * * *"),
    make_spec("test", "", 1, 3),
    make_spec("test", "", 1, 1),
};

// A short list makes collisions frequent. "alpha" and "ALPHA" are one name without case, and the
// last one is the built-in in other case, so adding it is refused each time.
const std::vector<std::string> kNames = {"alpha", "Beta", "gamma", "ALPHA", "delta", "zarvoduv-1"};

class RegistrationModel : public DbTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override {
        DbTest::SetUp();
        const ch_duv_profile_param *param = ch_get_duv_profile_param();
        MProfile b{kBuiltin, true, param->status, 0, {}};
        const auto *specs = reinterpret_cast<const ch_event_spec *>(param + 1);
        // Built with the same add_event rule as user profiles, so the built-in also gets its test
        // subscription. set_event could not be used, as it refuses the built-in.
        for (uint32_t i = 0; i < param->spec_count; ++i) Model::add_event(b, specs[i]);
        model.profiles.push_back(b);
    }

    // The assertions only leave this function, so the caller has to look for a fatal failure
    // before it goes on.
    void check(const std::string &step) {
        SCOPED_TRACE(step);
        // Profiles and their entries.
        std::vector<std::string> want_names, got_names = profile_names();
        for (const auto &p : model.profiles) want_names.push_back(p.name);
        // The model keeps its profiles in the order they were made, so the names are sorted here.
        // No two are equal without case, which leaves just one possible order.
        std::sort(want_names.begin(), want_names.end(),
                  [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
        ASSERT_EQ(got_names, want_names);
        for (const auto &mp : model.profiles) {
            ch_profile *p = ch_get_profile(mp.name.c_str());
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(p->enabled, mp.enabled);
            ASSERT_EQ(p->anonymous, mp.anonymous);
            const auto got = entries(p);
            ASSERT_EQ(got.size(), mp.subs.size()) << mp.name;
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_TRUE(same_spec(got[i]->spec, mp.subs[i].spec)) << mp.name << " #" << i;
                ASSERT_EQ(got[i]->test, mp.subs[i].test_flag ? 1 : 0);
                // The links back to the owner must hold after each step; a rename, for instance,
                // has to reach subscriber_name in every entry.
                ASSERT_EQ(got[i]->profile, p);
                ASSERT_STREQ(got[i]->subscriber_name, p->name);
            }
        }
        // Registrations.
        std::vector<std::pair<std::string, std::string>> got;
        const auto regs = wob::doubles::em_registrations();
        for (const auto &r : regs) {
            got.emplace_back(r.name, Model::bytes(r.spec));
            // The lookup by id may return a pointer to an entry that has left its queue. The id,
            // spec and owner are checked first, and then the very same pointer must be found among
            // the owner's live entries.
            ch_profile_event *e = ch_get_profile_event_from_eid(r.id);
            ASSERT_NE(e, nullptr) << "id " << r.id;
            ASSERT_EQ(e->event_id, r.id);
            ASSERT_TRUE(same_spec(e->spec, r.spec));
            ch_profile *owner = ch_get_profile(e->subscriber_name);
            ASSERT_EQ(owner, e->profile);
            const auto live = entries(owner);
            ASSERT_NE(std::find(live.begin(), live.end(), e), live.end());
        }
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, model.expected());
        most_registered = std::max(most_registered, got.size());
        ch_profile_event *active = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(ch_get_all_active_events(&active, &count), 0);
        // The caller owns the returned array. Only the count is used, as a third view that has to
        // agree with the registrations.
        std::free(active);
        ASSERT_EQ(count, regs.size());
    }

    Model model;
    size_t most_registered = 0;
};

TEST_P(RegistrationModel, RandomSequences) {
    // The engine gives the same numbers for a seed everywhere, but the standard leaves the
    // distribution to the library, so a failing step is repeatable with the same library.
    std::mt19937 rng(GetParam());
    const auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int step = 0; step < 400; ++step) {
        std::string what;
        int got = 0, want = 0;
        // The list is never empty, because the built-in cannot be removed, so n - 1 in pick does
        // not wrap around.
        MProfile &mp = model.profiles[pick(model.profiles.size())];
        // Copied because a rename changes mp.name and a copy or removal can leave mp pointing
        // elsewhere, while the real call still needs the old name.
        const std::string pname = mp.name;
        switch (pick(10)) {
        case 0: {
            const uint8_t v = static_cast<uint8_t>(pick(2));
            what = "service " + std::to_string(v);
            want = model.service == (v == 1) ? 4 : 0;
            got = ch_set_service_status(v);
            model.service = v == 1;
            break;
        }
        case 1: {
            const bool v = pick(2) == 1;
            what = std::string("contact ") + (v ? "set" : "cleared");
            want = model.contact == v ? 4 : 0;
            got = ch_set_contact_email(v ? "ops@example.net" : "");
            model.contact = v;
            break;
        }
        case 2:
        case 3: {
            // The two flags that decide a profile's registrations.
            const bool status = pick(2) == 0;
            const uint8_t v = static_cast<uint8_t>(pick(2));
            // A reference, so that the expected answer is taken from the old value and the model
            // is updated only after the call.
            uint8_t &flag = status ? mp.enabled : mp.anonymous;
            what = std::string(status ? "enable " : "anonymous ") + pname + " " + std::to_string(v);
            want = flag == v ? 4 : 0;
            ch_profile *p = ch_get_profile(pname.c_str());
            got = status ? ch_set_profile_status(p, v) : ch_set_profile_anonymous(p, v);
            flag = v;
            break;
        }
        case 4:
        case 5:
        case 6: {
            // Two of three picks subscribe, so that profiles fill up faster than they empty.
            const bool add = pick(3) != 0;
            const ch_event_spec &spec = kPool[pick(kPool.size())];
            what = std::string(add ? "subscribe " : "unsubscribe ") + pname + " " + spec.event_type +
                   "/" + spec.event_subtype + " sev " + std::to_string(spec.event_severity) + " " +
                   spec.event_param;
            want = Model::set_event(mp, add, spec);
            got = ch_set_profile_subscribe_event(ch_get_profile(pname.c_str()), add ? 1 : 0, &spec);
            break;
        }
        case 7: {
            const std::string to = kNames[pick(kNames.size())];
            what = "rename " + pname + " to " + to;
            // The built-in is checked before the new name. find also finds the profile itself, so
            // a new name that differs only in case gives 17. The model changes nothing but the
            // name: the test entry keeps the old name in its expand part, and the byte comparison
            // holds the database to that.
            if (mp.builtin)
                want = 21;
            else if (model.find(to) != nullptr)
                want = 17;
            else
                mp.name = to;
            got = ch_rename_profile(pname.c_str(), to.c_str());
            break;
        }
        case 8: {
            const std::string to = kNames[pick(kNames.size())];
            what = "copy " + pname + " to " + to;
            if (model.find(to) != nullptr)
                want = 17;
            else
                model.copy(mp, to);  // may move mp: not used below
            got = ch_copy_profile(pname.c_str(), to.c_str());
            break;
        }
        case 9: {
            if (pick(2) == 0) {
                const std::string name = kNames[pick(kNames.size())];
                what = "add " + name;
                if (model.find(name) != nullptr)
                    want = 17;
                else
                    model.profiles.push_back(MProfile{name, false, 1, 0, {}});
                got = ch_add_profile(name.c_str());
            } else {
                what = "remove " + pname;
                if (mp.builtin) {
                    want = 20;
                } else {
                    // The index comes from the distance between mp and the start of the vector.
                    // After the erase mp refers to another profile or to the end, so the call
                    // below goes by pname.
                    model.profiles.erase(model.profiles.begin() + (&mp - model.profiles.data()));
                }
                got = ch_rm_profile(ch_get_profile(pname.c_str()));
            }
            break;
        }
        }
        const std::string label = "step " + std::to_string(step) + ": " + what;
        ASSERT_EQ(got, want) << label;
        check(label);
        // Without this return the loop would run on with a model and a database that no longer
        // agree.
        if (HasFatalFailure()) return;
    }
    // If service, contact and flags never lined up, each comparison would be between two empty
    // lists. At least four registrations at one time show that the conditions were really
    // exercised.
    EXPECT_GE(most_registered, 4u) << "the sequence never reached registering states";
}

// Four fixed seeds of 400 steps each; the step label in a failure says where in the sequence it
// stopped.
INSTANTIATE_TEST_SUITE_P(Seeds, RegistrationModel, ::testing::Values(1u, 7u, 2024u, 90210u));

}  // namespace
