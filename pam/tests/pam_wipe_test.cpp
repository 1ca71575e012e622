// The password that the conversation handed over is wiped before the module
// frees it. This program replaces free() to look at the text on its way
// out, so it is built only without sanitizers (they own the allocator).
#include <gtest/gtest.h>
#include <kyo_authd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pam_harness.h"
#include "test_support.h"

extern "C" void __libc_free(void *p);

namespace {

std::atomic<void *> watched{nullptr};
std::atomic<std::size_t> watched_size{0};
std::atomic<int> wiped{-1};  // -1: not freed yet

}  // namespace

extern "C" void free(void *p) noexcept {
    if (p != nullptr && p == watched.load()) {
        const auto *c = static_cast<const unsigned char *>(p);
        bool zero = true;
        for (std::size_t i = 0; i < watched_size.load(); ++i) zero = zero && c[i] == 0;
        wiped = zero ? 1 : 0;
        watched = nullptr;
    }
    __libc_free(p);
}

namespace {

constexpr const char *kPassword = "correct horse battery staple";

int conv_watched(int n, const pam_message **, pam_response **resp, void *) {
    *resp = static_cast<pam_response *>(calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
    char *text = strdup(kPassword);
    watched_size = std::strlen(text);
    watched = text;
    (*resp)[0].resp = text;
    return PAM_SUCCESS;
}

TEST(Wipe, ResponseTextIsZeroWhenFreed) {
    auto r = qel::test::run_in_child([] {
        ASSERT_EQ(kyo::test::enter_private_paths(), "");
        kyo::authd::Server server(kyo::authd::Options{});
        EXPECT_EQ(kyo::test::login_with("alice", conv_watched), PAM_SUCCESS);
        EXPECT_EQ(wiped.load(), 1) << (wiped.load() < 0 ? "never freed" : "freed unwiped");
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

}  // namespace

int main(int argc, char **argv) {
    kyo::test::restart_with_pam_wrapper(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
