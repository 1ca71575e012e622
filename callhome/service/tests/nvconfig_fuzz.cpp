// Fuzzes the reader of the stored configuration document: any text is
// applied without a fault, and what the database then writes is a document
// the reader accepts and that, once read again, writes the same text.
#include <wob/ch_em.h>
#include <wob/fh_xml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "db/stats/db_stats.h"
#include "db/event_group.h"
#include "db/nvconfig_trace.h"
#include "db/profile/profile.h"
#include "doubles/em_registry.h"
#include "doubles/service_doubles.h"
#include "service/nvconfig.h"

namespace {

void fresh() {
    wob::doubles::em_reset();
    wob::doubles::service_reset();
    ch_em_mgr_set_event_throttle_status(1);
    ch_init_database();
    ch_db_init_stats();
    if (ch_init_event() != 0 || ch_init_profiles() != 0) std::abort();
}

// The document of the text read into a fresh database.
std::string apply(const std::string &text) {
    fresh();
    ch_database_lock();
    ch_parse_nvconfig(text.c_str());
    char *out = ch_get_nvconfig();
    ch_database_unlock();
    if (out == nullptr) std::abort();
    std::string doc(out);
    std::free(out);
    return doc;
}

void no_tags(fh_tag_table *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string written = apply(text);
    if (fh_process_xml_buffer(nullptr, written.c_str(), no_tags, 0, "fuzz") != 0) std::abort();
    // The first read may still take the built-in profile's defaults back
    // (an empty address list keeps them); from then on nothing changes.
    const std::string again = apply(written);
    if (apply(again) != again) std::abort();
    // The trace form drops only user-info: without an '@' it is the text.
    const std::string read(text.c_str());
    if (read.find('@') == std::string::npos && wob::db::nvconfig_for_trace(read.c_str()) != read) std::abort();
    return 0;
}
