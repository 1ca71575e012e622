// For the manager's tests: the real event registration watched (and made
// to fail for one signature version), and a double of the variables whose
// environment is a plain list, used until the real operations are built.
#pragma once

#include <string>
#include <vector>

namespace wob::ds::test {

struct EngineOpsDouble {
    std::string fail_register;           // "id:version" whose registration fails (1)
    std::string fail_reparse_id;         // this id's reparse fails (1014)
    std::vector<std::string> registered; // ids registered now
    std::vector<std::string> prompt_syncs;
    std::vector<std::pair<std::string, std::string>> env;
};

// Cleared by each fixture.
EngineOpsDouble &ops_double();

}  // namespace wob::ds::test
