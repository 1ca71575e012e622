// Byte layouts of the records that are not a single record of another area.
#pragma once

#include <wob/ch_ha.h>
#include <wob/ch_stats.h>

#include <cstddef>

namespace wob::ha {

constexpr int kIdChars = 8;  // a signature id: 9 bytes, at most 8 characters
constexpr size_t kDsFileLengthOffset = 12;
constexpr size_t kPromptVarOffset = 9;

struct ProfileStats {
    char name[32];
    ch_stats_entry entry;
};
static_assert(sizeof(ProfileStats) == CH_HA_SYNC_PROFILE_STATS_SIZE);
static_assert(offsetof(ProfileStats, entry) == 32);
static_assert(sizeof(ch_stats_entry) == CH_HA_SYNC_GLOBAL_STATS_SIZE);
static_assert(sizeof(ds_run_stats_record_t) == CH_HA_SYNC_DS_RUN_STATS_SIZE);
static_assert(sizeof(ds_dnld_stats_record_t) == CH_HA_SYNC_DS_DNLD_STATS_SIZE);
static_assert(sizeof(ds_failure_record_t) == CH_HA_SYNC_DS_FAILURE_SIZE);
static_assert(offsetof(ds_failure_record_t, stage_text) == 48);
static_assert(kPromptVarOffset + sizeof(ds_prompt_value_t) == CH_HA_SYNC_DS_PROMPT_VAR_SIZE);

}  // namespace wob::ha
