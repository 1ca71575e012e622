// Limits, paths, features and the identity of the system and its modules.
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <qel/qel_ppm.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Answers queries about limits, paths, feature support and device identity, almost wholly from
// constants. The debug log path is the exception: its root is read from a tunable at each call.
// Results go into storage the caller provides, and text too long for it is cut but still
// terminated.
constexpr uint32_t kMessageSizeLimit = 3145728;
constexpr uint32_t kThrottleEntries = 200;
constexpr std::string_view kDsPath = "./call-home";
constexpr std::string_view kDbgFile = "/var/log/callhome.log";
// Absolute paths of this layer live below it (tests point it elsewhere).
constexpr const char *kRootTunable = "wob.pf.root";

void copy_path(char *buf, uint32_t size, std::string_view path) {
    // Size 0 must be turned away here: size - 1 would wrap to the largest uint32_t and the copy
    // would overrun the buffer.
    if (buf == nullptr || size == 0) return;
    // One byte is kept for the terminator: with size 8, "./call-home" is cut to its first 7
    // characters, "./call-".
    const std::size_t n = std::min<std::size_t>(path.size(), size - 1);
    std::memcpy(buf, path.data(), n);
    buf[n] = '\0';
}

// N is deduced from the array, so the bound cannot disagree with the field. The tail is zeroed,
// which terminates the text and clears what an earlier value left.
template <std::size_t N>
void put(char (&dst)[N], std::string_view src) {
    const std::size_t n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, N - n);
}

// A neutral sample identity; the object id lies under the example enterprise.
void sample_identity(ch_pf_sys_info &out) {
    put(out.serial_number, "SMP0000001");
    put(out.product_id, "SAMPLE-1000");
    put(out.product_family, "Sample Routers");
    put(out.product_series_name, "Sample 1000 Series");
    put(out.software_version, "1.0.0");
    put(out.description, "Sample network device");
    put(out.part_number, "00-0000-01");
    put(out.hardware_version, "1.0");
    put(out.system_object_id, "1.3.6.1.4.1.32473.1.1");
    put(out.oid, "");
}

}  // namespace

WOB_PF_API void ch_pf_get_support_feature(uint8_t *flag) {
    if (flag != nullptr) *flag = 1;
}

WOB_PF_API void ch_pf_get_rlimit(uint32_t limits[2]) {
    if (limits == nullptr) return;
    limits[0] = kMessageSizeLimit;
    limits[1] = kThrottleEntries;
}

WOB_PF_API void ch_pf_get_ds_path(char *buf, uint32_t size) { copy_path(buf, size, kDsPath); }

WOB_PF_API void ch_pf_get_dbg_file_path(char *buf, uint32_t size) {
    const char *root = "";
    qel_ppm_get_string(kRootTunable, "", &root);
    // The constant brings its own leading slash: root "/tmp/x" gives
    // "/tmp/x/var/log/callhome.log". The joined string is a temporary, which is fine because
    // copy_path copies the bytes before it ends.
    copy_path(buf, size, std::string(root) + std::string(kDbgFile));
}

WOB_PF_API void ch_pf_get_sys_info(ch_pf_sys_info *out) {
    CH_TRACE(API, TRACE, "get system info");
    if (out != nullptr) sample_identity(*out);
}

WOB_PF_API int ch_pf_get_module_info(const char *location, ch_pf_sys_info *out) {
    CH_TRACE(API, TRACE, "get module info, location %s", location == nullptr ? "" : location);
    if (out == nullptr) return 1;
    // The location is only traced; whatever it names, the answer is the same identity that
    // ch_pf_get_sys_info gives.
    sample_identity(*out);
    return 0;
}

WOB_PF_API void ch_pf_get_all_module_info(int *count, ch_pf_card_info **array) {
    // Each pointer is tested separately, so a caller may pass just one. The list is empty, with
    // nothing to free.
    if (count != nullptr) *count = 0;
    if (array != nullptr) *array = nullptr;
}
