// The database freshly started for a service test, and its stored document.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "doubles/service_doubles.h"
#include "fresh_db.h"
#include "service/mgr.h"

namespace wob::test {

// The database freshly started, the service's doubles emptied.
inline void fresh_service() {
    fresh_database();
    wob::doubles::service_reset();
}

// The document of the database now, under the lock.
inline std::string nvconfig_now() {
    char *text = ch_mgr_get_nvconfig();
    EXPECT_NE(text, nullptr);
    const std::string out = text == nullptr ? "" : text;
    std::free(text);
    return out;
}

}  // namespace wob::test
