#include <qel/qel_version.h>

#include <gtest/gtest.h>

TEST(Version, TextAndIdAgree) {
    EXPECT_STREQ(qel_get_version(), "0.10.0.0");
    EXPECT_EQ(qel_get_version_id(), 0xa0000u);
}
