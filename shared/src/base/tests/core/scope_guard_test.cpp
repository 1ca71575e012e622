#include <gtest/gtest.h>

#include <string>

#include "scope_guard.h"

namespace {

// A two-stage setup: on failure the guards undo both stages, last first;
// on success they are dismissed and undo nothing.
std::string setup(bool ok) {
    std::string undone;
    {
        qel::ScopeGuard a([&] { undone += 'a'; });
        qel::ScopeGuard b([&] { undone += 'b'; });
        if (ok) {
            b.dismiss();
            a.dismiss();
        }
    }
    return undone;
}

TEST(ScopeGuard, UndoesInReverseUnlessDismissed) {
    EXPECT_EQ(setup(false), "ba");
    EXPECT_EQ(setup(true), "");
}

}  // namespace
