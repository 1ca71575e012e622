// Fixtures of the engine's tests: a fresh engine per case and, where the
// engine reads the call-home configuration, a fresh call-home database
// whose lock the case holds (as the engine's all-lock does).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ds/alloc.h"
#include "ds/command_queue.h"
#include "ds/engine.h"
#include "ds/mgr/mgr.h"
#include "ds/model/config.h"
#include "ds/model/info.h"
#include "ds/start/start.h"
#include "engine_reset.h"

namespace wob::ds::test {

// The call-home database with the platform's built-in profile, its lock
// taken; and its release.
void open_database();
void close_database();
// Service enabled and the contact e-mail set, or neither.
void set_mandatory(bool ready);
// A user profile (enabled or not), anonymous or not.
void add_profile(const char *name, bool enabled, bool anonymous);
void set_privacy_level(uint16_t level);
// Adds an HTTP address to a profile.
void add_http_addr(const char *profile, const char *url);
// The built-in profile's name.
std::string builtin_profile();

// Every case starts from an engine with its links, lists and queues made.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_engine();
        call_home_ds_links_init();
        call_home_ds_db_init();
        ASSERT_EQ(ds_watched_queue_init(), 0);
        ASSERT_EQ(ds_file_watched_queue_init(), 0);
    }
    void TearDown() override {
        fail_allocations_after(-1);
        reset_engine();
    }
};

// Besides, the call-home database and the engine's start-up configuration.
class ConfiguredTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        open_database();
        call_home_ds_cfg_init();
    }
    void TearDown() override {
        EngineTest::TearDown();
        close_database();
    }
};

// A signature record with an id, a name and a version.
inline ds_info_t *make_info(const char *id, const char *version = "1.0", uint32_t scope = 0) {
    ds_info_t *info = call_home_ds_info_create();
    std::strncpy(info->id, id, sizeof info->id - 1);
    std::strncpy(info->name, (std::string("sig ") + id).c_str(), sizeof info->name - 1);
    std::strncpy(info->version, version, sizeof info->version - 1);
    info->scope = scope;
    return info;
}

// The engine commands waiting on the engine queue, taken off it.
struct MainCmd {
    int32_t opcode;
    std::string text;
    bool operator==(const MainCmd &) const = default;
};
inline std::vector<MainCmd> take_main_cmds() {
    std::vector<MainCmd> out;
    void *item = nullptr;
    while (qel_dm_watched_queue_dequeue(engine().main_queue, &item) == 0) {
        auto *cmd = static_cast<ds_main_cmd_t *>(item);
        out.push_back({cmd->opcode, cmd->text});
        std::free(cmd);
    }
    return out;
}

}  // namespace wob::ds::test
