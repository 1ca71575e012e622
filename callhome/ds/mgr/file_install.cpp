// Signed file text to installed signature: verify, parse the verified
// bytes, hand the record to the install; and the loads that read files.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string_view>

#include <wob/ch_error.h>
#include <wob/ch_trace.h>

#include "common/fd_io.h"
#include "ds/mgr/file_install.h"
#include "ds/mgr/mgr.h"
#include "ds/parse/parse.h"
#include "ds/result.h"
#include "ds/sign/signature.h"
#include "ds/store/file.h"

namespace wob::ds {
namespace {

using Text = std::unique_ptr<char, decltype(&free)>;

uint32_t file_load(const char *path, uint32_t source) {
    CH_TRACE(DS, TRACE, "Load a ds file: %s", path);
    Text text(call_home_ds_file_read(path), &free);
    if (!text) {
        CH_TRACE(DS, ERROR, "fail to read ds file");
        return kFailed;
    }
    return call_home_ds_file_parse(source, text.get(), static_cast<uint32_t>(strlen(text.get())));
}

bool is_signature_name(std::string_view name) { return name.size() > 3 && name.ends_with(".ds"); }

bool is_signature_file(const struct dirent *entry) {
    return entry->d_type == DT_REG && is_signature_name(entry->d_name);
}

}  // namespace
}  // namespace wob::ds

using namespace wob::ds;

extern "C" {

uint32_t call_home_ds_file_parse(uint32_t source, const char *text, uint32_t len) {
    CH_TRACE(DS, TRACE, "ds file parse begin");
    char *signed_part = nullptr;
    const uint32_t rc = signature_verify(text, &signed_part);
    if (rc != kOk) {
        CH_TRACE(DS, ERROR, "Invalid signature");
        return rc;
    }
    Text parse_text(signed_part, &free);
    ds_info_t *info = call_home_ds_info_create();
    if (info == nullptr) {
        CH_TRACE(DS, ERROR, "fail to malloc");
        return kNoMemory;
    }
    // Only the verified bytes are parsed; the record keeps the received text.
    const uint32_t parsed = call_home_ds_xml_parse(info, parse_text.get());
    // A document the reader cannot read is one the check could not split.
    if (parsed != kOk && ds_xml_reader_refuses(parse_text.get())) {
        CH_TRACE(DS, ERROR, "Can't split signature from DS content");
        CH_TRACE(DS, ERROR, "Invalid signature");
        call_home_ds_info_free(info);
        return kFailed;
    }
    if (parsed != kOk) {
        call_home_ds_mgr_failure_add(info, info->name, DS_FAIL_PARSE, ch_get_error_string(parsed));
        CH_TRACE(DS, ERROR, "fail to parse, rc %d", static_cast<int>(parsed));
        call_home_ds_info_free(info);
        return kParseFailed;
    }
    info->raw_file = const_cast<char *>(text);
    info->raw_length = len;
    return call_home_ds_mgr_ds_update(source, info, nullptr);
}

uint32_t call_home_ds_file_load(const char *path) { return file_load(path, DS_SRC_LOAD); }

void *call_home_ds_file_bringup(void *) {
    CH_TRACE(DS, TRACE, "Start DS file bringup.");
    DIR *dir = opendir(ds_path());
    if (dir == nullptr) return nullptr;
    // Rewrites killed before their rename left their temporary files.
    wob::remove_stale_temps(dirfd(dir), is_signature_name);
    while (const struct dirent *entry = readdir(dir)) {
        if (!is_signature_file(entry)) continue;
        char path[DS_PATH_MAX + 1];
        if (snprintf(path, sizeof path, "%s/%s", ds_path(), entry->d_name) > DS_PATH_MAX) continue;
        const uint32_t rc = file_load(path, DS_SRC_BRINGUP);
        CH_TRACE(DS, TRACE, "Load DS %s, rc %d", path, static_cast<int>(rc));
    }
    closedir(dir);
    return nullptr;
}

}  // extern "C"
