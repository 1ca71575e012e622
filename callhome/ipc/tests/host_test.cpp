// A host process as users build one: it links libwob and libwob_pf, and the
// platform's trust-pool library only to place its store, nothing of the
// libraries' insides. Call-home starts in a child (it has no stop) and the
// client requests reach the real signature engine.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <qel/qel_ppm.h>
#include <tp/tp_control.h>
#include <wob/ch_ds.h>
#include <wob/ch_lib.h>

#include "signing_key.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kRootStart = "<ds:DiagnosticSignatures xmlns:ds=\"urn:ds\">";
constexpr const char *kRootEnd = "</ds:DiagnosticSignatures>";

// A signature document signed with a key made now: no key built into
// libwob can verify it.
std::string signed_document() {
    const wob::pf::test::SigningKey key(2048);
    const std::string body = "<ds:SignatureID>7</ds:SignatureID><ds:SignatureName>host</ds:SignatureName>"
                             "<ds:Version>1.0</ds:Version>";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + kRootStart + "<ds:DigitallySigned>" +
           key.sign(kRootStart + body + kRootEnd) + "</ds:DigitallySigned>" + body + kRootEnd + "\n";
}

TEST(Host, StartsCallHomeAndReachesTheSignatureEngine) {
    qel::test::TempDir dir{"wob_ds_host"};
    const std::string doc = signed_document();
    const auto r = qel::test::run_in_child([&] {
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        ASSERT_EQ(qel_ppm_set_string("wob.pf.root", dir.path().c_str()), 0);
        tp_control_set_store((dir / "store").c_str());
        ASSERT_EQ(ch_lib_start(), 0u);
        // The thread names itself once it runs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (qel::test::thread_names().count("Call Home DS") == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(qel::test::thread_names().count("Call Home DS"));

        bool enabled = false;
        EXPECT_EQ(ch_lib_ds_get_global_status(&enabled), 0u);  // 3001
        EXPECT_TRUE(enabled);
        EXPECT_EQ(ch_lib_ds_set_global_status(false), 0u);  // 3201
        EXPECT_EQ(ch_lib_ds_set_global_status(false), 4u);   // unchanged
        EXPECT_EQ(ch_lib_ds_get_global_status(&enabled), 0u);
        EXPECT_FALSE(enabled);
        EXPECT_EQ(ch_lib_ds_deinstall("12345678"), 1017u);  // 4008

        std::ofstream(dir / "7.ds", std::ios::binary) << doc;
        EXPECT_EQ(ch_ds_load_file((dir / "7.ds").c_str()), 1032);
        ds_base_info_t *array = nullptr;
        uint32_t count = 5;
        EXPECT_EQ(ch_lib_ds_get_all_ds_base_info(&array, &count), 0u);
        EXPECT_EQ(count, 0u);
        std::free(array);
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

}  // namespace
