// The database freshly started, and the stored document of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fresh_db.h"
#include "service/mgr.h"

namespace wob::test {

// The document of the database now, under the lock.
inline std::string nvconfig_now() {
    char *text = ch_mgr_get_nvconfig();
    EXPECT_NE(text, nullptr);
    const std::string out = text == nullptr ? "" : text;
    std::free(text);
    return out;
}

}  // namespace wob::test
