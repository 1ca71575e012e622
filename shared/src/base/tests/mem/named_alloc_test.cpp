/*
 * Checks the lookup from tag to name, and that the tagged allocation calls keep the C library's
 * rules for malloc, calloc, realloc and free.
 */
#include <qel/qel_mem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

TEST(NamedAlloc, TagNames) {
    // The position is the tag value, so a name moved or inserted here shifts the tags after it.
    const char *expected[] = {
        "QEL_MEM_BASE",  "QEL_MEM_UTILS", "QEL_MEM_QDM",    "QEL_MEM_QDT",
        "QEL_MEM_TIMER", "QEL_MEM_IPC",   "QEL_MEM_INTF",   "QEL_MEM_PAK",
        "QEL_MEM_VRF",   "QEL_MEM_ADDR",  "QEL_MEM_THREAD", "QEL_MEM_HA",
        "QEL_MEM_TEST",  "QEL_MEM_RTG",   "QEL_MEM_ASYNC",  "QEL_MEM_PLC",
    };
    for (int tag = 0; tag < 16; ++tag)
        EXPECT_STREQ(qel_tag_e_get_string(tag), expected[tag]) << tag;
    // One past the last name, then one below the first: both give null.
    EXPECT_EQ(qel_tag_e_get_string(16), nullptr);
    EXPECT_EQ(qel_tag_e_get_string(-1), nullptr);
}

TEST(NamedAlloc, BehavesAsTheCLibrary) {
    EXPECT_EQ(_qel_named_init(), 0);

    auto *m = static_cast<char *>(qel_named_malloc(64, QEL_MEM_TEST));
    ASSERT_NE(m, nullptr);
    std::memset(m, 'x', 64);
    qel_named_free(m);

    // Any tag is accepted, even one without a name.
    void *untagged = qel_named_malloc_(8, nullptr, "ignored");
    ASSERT_NE(untagged, nullptr);
    qel_named_free(untagged);

    auto *c = static_cast<unsigned char *>(qel_named_calloc(16, 32, QEL_MEM_QDM));
    ASSERT_NE(c, nullptr);
    // Covers the whole product, 16 * 32 = 512 bytes.
    EXPECT_TRUE(std::all_of(c, c + 16 * 32, [](unsigned char b) { return b == 0; }));
    qel_named_free(c);

    qel_named_free(nullptr);
    EXPECT_EQ(_qel_named_uninit(), 0);
}

TEST(NamedAlloc, Realloc) {
    auto *p = static_cast<char *>(qel_named_realloc(nullptr, 10));  // as malloc
    ASSERT_NE(p, nullptr);
    // Nine digits and the terminator fill the 10 bytes exactly.
    std::memcpy(p, "012345678", 10);
    p = static_cast<char *>(qel_named_realloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "012345678") << "contents kept when growing";
    // This call releases p, so a qel_named_free after it would free twice.
    EXPECT_EQ(qel_named_realloc(p, 0), nullptr) << "size 0 frees";
}

}  // namespace
