// A double of event registration and variables for the manager's tests:
// registration marks the record and can be made to fail for one id; the
// environment is a plain list. Used only until the real operations are
// built.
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
