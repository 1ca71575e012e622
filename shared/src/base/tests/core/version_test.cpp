#include <qel/qel_version.h>

#include <gtest/gtest.h>

#include <cstdio>

// The text is the project's version; the id packs the same four numbers.
TEST(Version, TextAndIdAgree) {
    EXPECT_STREQ(qel_get_version(), QEL_TEST_PROJECT_VERSION);
    unsigned major = 0, minor = 0, patch = 0, tweak = 0;
    ASSERT_EQ(std::sscanf(qel_get_version(), "%u.%u.%u.%u", &major, &minor, &patch, &tweak), 4);
    EXPECT_EQ(qel_get_version_id(), (major << 24) | (minor << 16) | (patch << 8) | tweak);
}
