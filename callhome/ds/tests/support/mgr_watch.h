// For the manager's tests: its calls of the real event registration and
// reparse pass through a watch (--wrap), which keeps the ids registered now
// and fails one signature version's registration or one id's reparse on
// request.
#pragma once

#include <string>
#include <vector>

namespace wob::ds::test {

struct MgrWatch {
    std::string fail_register;           // "id:version" whose registration fails (1)
    std::string fail_reparse_id;         // this id's reparse fails (1014)
    std::vector<std::string> registered; // ids registered now
};

// Cleared by each fixture.
MgrWatch &mgr_watch();

}  // namespace wob::ds::test
