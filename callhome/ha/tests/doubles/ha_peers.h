// Test doubles of what the HA records reach in other areas (the statistics
// tables' locked operations, the signature engine handed over as start-up
// does): each records its call with what it was given. The bulk-sync doubles
// send a fixed state through the real senders. Tests only, never in libwob.
#pragma once

#include <wob/ch_ha.h>
#include <wob/ch_shim.h>
#include <wob/ch_stats.h>

#include <string>
#include <vector>

namespace wob::test {

struct PeerCall {
    std::string function;
    std::string text1, text2;  // the id or profile name; the file content
    std::string bytes;         // the record handed over, whole
};

// One record as ch_shim_ha_sync received it.
struct SentRecord {
    int32_t type;
    int32_t size;
    std::string data;
    uint8_t flag;
};

class HaPeers {
public:
    // Forgets the calls and records, watches ch_shim_ha_sync and hands the
    // engine's doubles to the HA records.
    static void reset();
    static std::vector<PeerCall> calls();
    static std::vector<SentRecord> sent();
    // What the bulk-sync doubles send: global entries (1001 each) and
    // download kinds (1006 each); no profile, signature or failure.
    static void set_state(std::vector<ch_stats_entry> global, std::vector<ds_dnld_stats_record_t> dnld);
};

}  // namespace wob::test
