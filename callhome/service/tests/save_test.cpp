// Saving the configuration document: one save at a time from building the
// document to storing it, and the save's result for the client's request.
// The platform's store is a double that can hold a save in the middle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/config_record.h"
#include "dm_test_util.h"
#include "doubles/config_store.h"
#include "service/mgr.h"
#include "service_fixture.h"
#include "test_support.h"
#include "trace_capture.h"

namespace {

using namespace wob::doubles;
using wob::test::fresh_service;
using wob::test::nvconfig_now;

using qel::test::eventually;

void in_child(const std::function<void()> &fn) {
    const auto r = qel::test::run_in_child([&] {
        fresh_service();
        store_reset();
        fn();
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

// A save built from an older database stays in the store while a newer
// one is asked for: the newer waits for it, so the newest document is what
// stays stored.
TEST(Save, TwoSavesStoreTheNewerDocumentLast) {
    in_child([] {
        ASSERT_EQ(ch_mgr_set_rate_limit(5), 0);
        const std::string older = nvconfig_now();
        hold_next_save();
        std::thread first([] { EXPECT_EQ(ch_save_nvconfig(), 0); });
        ASSERT_TRUE(eventually([] { return saves_in_progress() == 1; }));

        ASSERT_EQ(ch_mgr_set_rate_limit(7), 0);
        const std::string newer = nvconfig_now();
        ASSERT_NE(older, newer);
        std::thread second([] { EXPECT_EQ(ch_save_nvconfig(), 0); });
        // The second either waits for the first or (without one save at a
        // time) has stored already.
        ASSERT_TRUE(eventually([] { return ch_save_nvconfig_waiting() == 1 || saves_begun() == 2; }));
        release_held_save();
        first.join();
        second.join();
        EXPECT_EQ(saves_begun(), 2);
        EXPECT_EQ(stored_document(), newer);
    });
}

TEST(Save, TheResultIsTheStoresOrTwoWithoutADocument) {
    in_child([] {
        EXPECT_EQ(ch_save_nvconfig(), 0);
        EXPECT_EQ(stored_document(), nvconfig_now());
        set_store_result(1);
        EXPECT_EQ(ch_save_nvconfig(), 1);
        set_store_result(0);
        // No document (the engine's part cannot be made): nothing stored.
        wob::test::TraceCapture trace;
        store_reset();
        set_ds_nvconfig(nullptr);
        EXPECT_EQ(ch_save_nvconfig(), 2);
        EXPECT_EQ(saves_begun(), 0);
        EXPECT_TRUE(trace.has("CH-MGR-ERROR", "Fail to get nvconfig."));
    });
}

}  // namespace
