// Bulk reads: one attribute (or one property) of many interfaces. When every
// handle belongs to one shim with a bulk operation the array crosses to it
// once; otherwise each interface goes through the single dispatch.
#include <qel/qel_if.h>

#include <cstring>
#include <memory>
#include <new>

#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

// The array is freed when the owner goes out of scope, so the early error returns below need no
// cleanup of their own.
template <class T>
using Scratch = std::unique_ptr<T[]>;

// Allocates count zeroed elements. The trailing parentheses value-initialize them, so codes start
// at 0 and flags at false, and nothrow turns an allocation failure into a null pointer that each
// caller must test, as these functions may not throw.
template <class T>
Scratch<T> scratch(uint32_t count) noexcept {
    return Scratch<T>(new (std::nothrow) T[count]());
}

// What one bulk read hands around; released with the call.
struct BulkRequest {
    uint32_t count = 0;
    // Borrowed from the caller, like results; only values is allocated for the request. Both
    // arrays must hold count elements for as long as the call runs.
    const uint64_t *ifhs = nullptr;
    cerrno *results = nullptr;
    // One length and destination pair per interface, in the order of ifhs. The pointers lead into
    // the caller's outputs, so freeing this array leaves the outputs alone.
    Scratch<qel_if_attr_value> values;
    bool single = true;  // every handle has the first one's shim
    uint32_t owner = 0;  // the first handle's shim
};

// Builds the request over outputs of elem bytes each, or over buffers of
// len bytes (bufs non-null): 0 or QEL_IF_ERR_NO_MEMORY (recorded).
cerrno build(BulkRequest &req, const uint64_t *ifhs, uint32_t count, cerrno *results, void *out, uint64_t elem,
             char *const *bufs = nullptr) noexcept {
    // The allocation comes first, so a failure leaves the rest of the request at its defaults and
    // the caller's arrays untouched.
    req.values = scratch<qel_if_attr_value>(count);
    if (!req.values) {
        alloc_record(QEL_IF_QUOTED("IFERROR272"));
        return QEL_IF_ERR_NO_MEMORY;
    }
    req.count = count;
    req.ifhs = ifhs;
    req.results = results;
    // Reads the first handle unconditionally, so count must be at least 1. The public getters
    // check that; the shim entry points leave it to their callers.
    req.owner = QEL_IF_SHIM_OF(ifhs[0]);
    auto *base = static_cast<uint8_t *>(out);
    for (uint32_t i = 0; i < count; ++i) {
        if (QEL_IF_SHIM_OF(ifhs[i]) != req.owner) req.single = false;
        // With buffers, each interface writes to its own pointer. Otherwise the outputs lie back
        // to back: with elem 4, interface 3 writes at base + 12. elem is 64 bits wide, so the
        // product is not cut at 32 bits for a large count.
        req.values[i] = bufs != nullptr ? qel_if_attr_value{elem, bufs[i]} : qel_if_attr_value{elem, base + i * elem};
    }
    return 0;
}

// The same test that build() makes for BulkRequest::single, for the property path, which has no
// request. Only later handles are compared with the first, so an array of one handle counts as one
// shim.
bool same_shim(const uint64_t *ifhs, uint32_t count) noexcept {
    for (uint32_t i = 1; i < count; ++i)
        if (QEL_IF_SHIM_OF(ifhs[i]) != QEL_IF_SHIM_OF(ifhs[0])) return false;
    return true;
}

// The bulk property test without its reference.
cerrno bulk_property(app_ctx *app, const uint64_t *ifhs, qel_if_property prop, uint8_t *answers, cerrno *results,
                     uint32_t count) noexcept {
    // Only the first handle's shim is checked for registration and binding here. In a mixed array
    // the other shims are reached through the single test, which gives each interface its own
    // code.
    const uint32_t owner = QEL_IF_SHIM_OF(ifhs[0]);
    if (!owner_registered(owner)) return QEL_IF_ERR_NOT_FOUND;
    const qel_if_shim_binding *b = binding_of(app, owner);
    if (b == nullptr) {
        shim_rc_record(QEL_IF_QUOTED("IFERROR477"), owner, QEL_IF_ERR_DOWN);
        return QEL_IF_ERR_DOWN;
    }
    // An answer starts as "no", so an interface whose test writes nothing does not keep whatever
    // the caller's array held before.
    std::memset(answers, 0, count);
    // The shim answers for its own interfaces only: a mixed array is tested
    // one interface at a time, each on its own shim.
    if (b->ops.bulk_has_property != nullptr && same_shim(ifhs, count))
        return b->ops.bulk_has_property(b->info, ifhs, prop, answers, results, count);
    // Stays true only while each interface reports QEL_NO_HANDLER. Results of {QEL_NO_HANDLER, 0}
    // make the call return 0, and the caller then finds the unsupported interface through its own
    // result. Any other error code also clears the flag.
    bool all_unsupported = true;
    for (uint32_t i = 0; i < count; ++i) {
        results[i] = qel_if_shim_has_property(app, ifhs[i], prop, &answers[i]);
        if (results[i] != QEL_NO_HANDLER) all_unsupported = false;
    }
    return all_unsupported ? QEL_NO_HANDLER : 0;
}

// Marks the interfaces the owning shims call deleted.
cerrno deleted_pass(BulkRequest &req, app_ctx *app) noexcept {
    // Runs after a successful read and may overwrite individual results. The answers and the codes
    // of the test are kept in arrays of their own, so an interface that passes keeps the result
    // its attribute read gave.
    Scratch<uint8_t> answers = scratch<uint8_t>(req.count);
    if (!answers) {
        alloc_record(QEL_IF_QUOTED("IFERROR531"));
        return QEL_IF_ERR_NO_MEMORY;
    }
    Scratch<cerrno> tests = scratch<cerrno>(req.count);
    if (!tests) {
        alloc_record(QEL_IF_QUOTED("IFERROR532"));
        return QEL_IF_ERR_NO_MEMORY;
    }
    // Goes straight to the helper with the application the caller already holds, so no second
    // reference is taken for the test.
    const cerrno rc = bulk_property(app, req.ifhs, QEL_IF_PROP_DELETED, answers.get(), tests.get(), req.count);
    // When no interface supports the property there is nothing to exclude, and the attribute
    // results stand as they are. Other failures of the test as a whole become the result of the
    // bulk read.
    if (rc == QEL_NO_HANDLER) return 0;
    if (rc != 0) return rc;
    for (uint32_t i = 0; i < req.count; ++i) {
        // A test that failed replaces the read's result, because the interface cannot be shown to
        // exist. QEL_NO_HANDLER is the exception: that shim does not answer the question, and the
        // read's result is kept.
        if (tests[i] != 0 && tests[i] != QEL_NO_HANDLER) {
            req.results[i] = tests[i];
            QEL_ERROR_RECORD("ERROR: %s: Failed to check whether interface was deleted or not", "IFERROR534");
        } else if (tests[i] == 0 && answers[i] != 0) {
            QEL_ERROR_RECORD("ERROR: %s: Attempted to access attributes for deleted interface with handle 0x%x",
                             "IFERROR533", unsigned(req.ifhs[i]));
            // Only the code changes here; the call as a whole still returns 0, so callers learn of
            // a deleted interface from its entry in results.
            req.results[i] = QEL_IF_ERR_INVALID;
        }
    }
    return 0;
}

// The bulk dispatch; serving is the shim that takes the whole array (the
// first handle's, or its bridge-domain redirect).
cerrno dispatch(BulkRequest &req, app_ctx *app, qel_if_attr attr, uint32_t serving) noexcept {
    // The array may cross in one call only when one shim owns it whole. A mixed array skips this
    // block, and with it the serving shim, and goes to the loop below.
    if (req.single) {
        // serving can come from a redirect instead of a handle, so its range is checked here
        // before it is used to find a shim and a binding.
        if (serving >= QEL_IF_MAX_SHIMS) {
            rc_record(QEL_IF_QUOTED("IFERROR473"), QEL_IF_ERR_INDEX);
            return QEL_IF_ERR_INDEX;
        }
        if (!shim_present(serving)) {
            shim_rc_record(QEL_IF_QUOTED("IFERROR474"), serving, QEL_IF_ERR_NOT_FOUND);
            return QEL_IF_ERR_NOT_FOUND;
        }
        const qel_if_shim_binding *b = binding_of(app, serving);
        if (b == nullptr) {
            shim_rc_record(QEL_IF_QUOTED("IFERROR475"), serving, QEL_IF_ERR_INVALID);
            return QEL_IF_ERR_INVALID;
        }
        // Without a bulk operation nothing is returned yet: control falls through to the loop,
        // which serves the same request one interface at a time.
        if (b->ops.bulk_get_attr != nullptr) {
            const cerrno rc = b->ops.bulk_get_attr(b->info, req.ifhs, attr, req.values.get(), req.results, req.count);
            // The deleted test is made only after the shim's read succeeded and only for an
            // application for which deleted interfaces are refused. A failed read returns its own
            // code at once.
            if (rc != 0 || !deleted_refused(app)) return rc;
            return deleted_pass(req, app);
        }
    }
    // The same rule as in bulk_property(): the call returns QEL_NO_HANDLER only if no interface
    // gave anything else. With results {QEL_NO_HANDLER, QEL_IF_ERR_DOWN} it goes on and returns 0,
    // unless the deleted pass fails.
    bool all_unsupported = true;
    for (uint32_t i = 0; i < req.count; ++i) {
        const qel_if_attr_value &v = req.values[i];
        // Each interface is dispatched by its own handle, so a failure stays in its slot and the
        // loop carries on with the next.
        req.results[i] = qel_if_get_attribute_dispatch(app, req.ifhs[i], attr, v.value, v.value_len);
        if (req.results[i] != QEL_NO_HANDLER) all_unsupported = false;
    }
    if (all_unsupported) return QEL_NO_HANDLER;
    return deleted_refused(app) ? deleted_pass(req, app) : 0;
}

// The rule a getter adds to the plain read. Bd acts before the dispatch, in bulk_twin();
// EthernetUp, Ethernet and NotLayer2 act after it, in apply_after().
enum class After : uint8_t { None, EthernetUp, Ethernet, NotLayer2, Bd };

// One row describes one getter, so the public function and its shim twin share size, codes and
// rules. The trailing members have defaults, and a plain fixed-size getter names only the first
// four.
struct BulkGetter {
    qel_if_attr attr;
    // Must equal the size of the type the getter is declared with below, since build() steps
    // through the output array by this number and the compiler does not compare the two.
    uint32_t elem;  // output element size; 0: buffers of the caller's length
    const char *app_code;
    const char *arg_code;
    After after = After::None;
    Retain retain = Retain::Lookup;
    // Smallest buffer length bulk_public() accepts. It stays 0 for fixed-size outputs, whose len
    // argument is also 0, so the check passes for them.
    uint32_t min_len = 0;
};

// The rules after a successful read: interfaces they exclude get their code
// and a zeroed output.
void apply_after(const BulkGetter &g, app_ctx *app, const BulkRequest &req) noexcept {
    // None and Bd have nothing to do after the read, so these getters avoid the extra attribute
    // reads per interface.
    if (g.after != After::EthernetUp && g.after != After::Ethernet && g.after != After::NotLayer2) return;
    for (uint32_t i = 0; i < req.count; ++i) {
        const uint64_t ifh = req.ifhs[i];
        cerrno verdict = 0;
        // A layer 2 interface is given QEL_NO_HANDLER, and a failed check hands on its own code,
        // so an interface whose layer is unknown is excluded as well.
        if (g.after == After::NotLayer2) {
            uint8_t l2 = 0;
            const cerrno rc = qel_if_get_attribute_dispatch(app, ifh, QEL_IF_ATTR_IS_LAYER2, &l2, sizeof l2);
            verdict = rc != 0 ? rc : l2 != 0 ? QEL_NO_HANDLER : 0;
        } else {
            // The operational state is read for EthernetUp only. For Ethernet, src and state keep
            // their zeros, and the last branch tests the rule again so that this zero is not taken
            // for a state that was read.
            uint32_t type = 0, state = 0;
            const cerrno trc = qel_if_get_attribute_dispatch(app, ifh, QEL_IF_ATTR_IF_TYPE, &type, sizeof type);
            const cerrno src = g.after == After::EthernetUp
                                   ? qel_if_get_attribute_dispatch(app, ifh, QEL_IF_ATTR_OPER_STATE, &state, sizeof state)
                                   : 0;
            // The order decides which code wins: a failed type read, then a failed state read,
            // then a type that is not Ethernet, then the down state. An interface that is both
            // non-Ethernet and down therefore reports QEL_NO_HANDLER.
            if (trc != 0)
                verdict = trc;
            else if (src != 0)
                verdict = src;
            else if (!qel_if_shim_is_ethernet(type))
                verdict = QEL_NO_HANDLER;
            else if (state == QEL_IF_OPER_STATE_DOWN && g.after == After::EthernetUp)
                verdict = QEL_IF_ERR_DOWN;
        }
        // An interface that passes keeps the result and output of its read, including an error the
        // read itself reported.
        if (verdict == 0) continue;
        req.results[i] = verdict;
        // Clears the value already read, so a caller that overlooks the result does not pick up
        // data for an excluded interface. value_len is the element size here, as the getters with
        // these rules have fixed-size outputs.
        std::memset(req.values[i].value, 0, req.values[i].value_len);
    }
}

// A bulk twin: request, the bridge-domain redirect, dispatch, rules after.
cerrno bulk_twin(const BulkGetter &g, app_ctx *app, const uint64_t *ifhs, void *out, cerrno *results, uint32_t count,
                 uint32_t len = 0) noexcept {
    BulkRequest req;
    // Element size 0 selects the buffer form, in which out is really an array of char pointers and
    // len applies to each of them. Otherwise out is one flat array and len is unused.
    const bool bufs = g.elem == 0;
    cerrno rc = build(req, ifhs, count, results, bufs ? nullptr : out, bufs ? len : g.elem,
                      bufs ? static_cast<char *const *>(out) : nullptr);
    if (rc != 0) return rc;
    uint32_t serving = req.owner;
    // Only the first handle is redirected. The shim found serves the whole array if one shim owns
    // it; in a mixed array dispatch() ignores serving and sends each interface through the single
    // path.
    if (g.after == After::Bd && shim_present(req.owner)) {
        rc = redirect(app, req.owner, ifhs[0], g.attr, serving);
        if (rc != 0) return rc;
        // Checks only a shim that the redirect changed and that is within range. The other cases
        // are left to dispatch(), which records its own codes for them.
        if (serving != req.owner && serving < QEL_IF_MAX_SHIMS && !shim_present(serving)) {
            shim_rc_record(QEL_IF_QUOTED("IFERROR382"), serving, QEL_IF_ERR_NOT_FOUND);
            return QEL_IF_ERR_NOT_FOUND;
        }
    }
    rc = dispatch(req, app, g.attr, serving);
    // The rules run only when the read as a whole succeeded. After a failure the contents of
    // results are not a basis for them.
    if (rc == 0) apply_after(g, app, req);
    return rc;
}

// Whether every pointer of the array is set (a shim writes through each).
template <class T>
bool all_present(T *const *ptrs, uint32_t count) noexcept {
    for (uint32_t i = 0; i < count; ++i)
        if (ptrs[i] == nullptr) return false;
    return true;
}

// The public half of a getter: it resolves the application, checks the arguments, then calls the
// same bulk_twin() that the shim entry uses directly. app keeps its reference until the function
// returns, so it covers the shim's work.
cerrno bulk_public(const BulkGetter &g, uint32_t app_handle, const uint64_t *ifhs, void *out, cerrno *results,
                   uint32_t count, uint32_t len = 0) noexcept {
    const AppRef app = retained_app(g.retain, g.app_code, app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    // The order matters: all_present() walks out, so it must come after the null test of out. It
    // runs for the buffer getters only, as a fixed-size output holds no pointers.
    if (ifhs == nullptr || out == nullptr || results == nullptr || count == 0 || len < g.min_len ||
        (g.elem == 0 && !all_present(static_cast<char *const *>(out), count))) {
        args_record(g.arg_code);
        return QEL_IF_ERR_INVALID;
    }
    return bulk_twin(g, app.get(), ifhs, out, results, count, len);
}

// The table pairs the form of the application code with the way the application is found: quoted
// in Lookup rows, bare in ClientCtx rows and null in ClientCtxSilent rows. A new row should keep
// to that pairing.
#define Q QEL_IF_QUOTED
constexpr BulkGetter kType{QEL_IF_ATTR_IF_TYPE, 4, Q("IFERROR115"), "IFERROR116"};
constexpr BulkGetter kEncap{QEL_IF_ATTR_IF_ENCAP, 4, Q("IFERROR117"), "IFERROR118"};
constexpr BulkGetter kDot1q{QEL_IF_ATTR_ENCAP_DOT1Q, 12, Q("IFERROR451"), "IFERROR452"};
constexpr BulkGetter kPhysLoc{QEL_IF_ATTR_PHYS_LOC, 24, Q("IFERROR119"), "IFERROR120"};
constexpr BulkGetter kOper{QEL_IF_ATTR_OPER_STATE, 4, Q("IFERROR121"), "IFERROR122"};
constexpr BulkGetter kAdmin{QEL_IF_ATTR_ADMIN_STATE, 4, Q("IFERROR123"), "IFERROR124"};
// The buffer getters have element size 0 and must give a minimum length. As that is the last
// member, the After and Retain defaults have to be spelled out before it.
constexpr BulkGetter kName{QEL_IF_ATTR_IF_NAME, 0, Q("IFERROR125"), "IFERROR126", After::None, Retain::Lookup,
                           QEL_IF_NAME_BUF_MIN};
constexpr BulkGetter kShortName{QEL_IF_ATTR_IF_SHORT_NAME, 0, Q("IFERROR127"), "IFERROR128", After::None,
                                Retain::Lookup, QEL_IF_NAME_BUF_MIN};
constexpr BulkGetter kDesc{QEL_IF_ATTR_IF_DESCRIPTION, 0, Q("IFERROR443"), "IFERROR444", After::None,
                           Retain::Lookup, QEL_IF_DESCRIPTION_BUF_MIN};
constexpr BulkGetter kMtu{QEL_IF_ATTR_MTU, 4, Q("IFERROR129"), "IFERROR130"};
constexpr BulkGetter kVrf{QEL_IF_ATTR_VRF, 40, Q("IFERROR445"), "IFERROR446", After::NotLayer2};
constexpr BulkGetter kBd{QEL_IF_ATTR_BD, 72, Q("IFERROR373"), "IFERROR374", After::Bd};
constexpr BulkGetter kTxBw{QEL_IF_ATTR_TX_BANDWIDTH, 4, Q("IFERROR131"), "IFERROR132"};
constexpr BulkGetter kRxBw{QEL_IF_ATTR_RX_BANDWIDTH, 4, Q("IFERROR133"), "IFERROR134"};
constexpr BulkGetter kSpeed{QEL_IF_ATTR_SPEED, 4, "IFERROR553", "IFERROR554", After::EthernetUp, Retain::ClientCtx};
constexpr BulkGetter kSpeedMax{QEL_IF_ATTR_SPEED_MAX, 4, "IFERROR563", "IFERROR564", After::Ethernet,
                               Retain::ClientCtx};
constexpr BulkGetter kInFc{QEL_IF_ATTR_INPUT_FLOW_CONTROL, 4, "IFERROR572", "IFERROR573", After::EthernetUp,
                           Retain::ClientCtx};
constexpr BulkGetter kOutFc{QEL_IF_ATTR_OUTPUT_FLOW_CONTROL, 4, "IFERROR574", "IFERROR575", After::EthernetUp,
                            Retain::ClientCtx};
constexpr BulkGetter kAutoNeg{QEL_IF_ATTR_AUTO_NEGOTIATION, 4, "IFERROR579", "IFERROR580", After::EthernetUp,
                              Retain::ClientCtx};
constexpr BulkGetter kSnmp{QEL_IF_ATTR_SNMP_INDEX, 8, Q("IFERROR135"), "IFERROR136"};
constexpr BulkGetter kStats{QEL_IF_ATTR_STATISTICS, 152, Q("IFERROR313"), "IFERROR314"};
constexpr BulkGetter kUnidir{QEL_IF_ATTR_UNIDIR_MODE, 4, Q("IFERROR137"), "IFERROR138"};
constexpr BulkGetter kPcId{QEL_IF_ATTR_PC_ID, 8, nullptr, "IFERROR750", After::None, Retain::ClientCtxSilent};
constexpr BulkGetter kPcPrio{QEL_IF_ATTR_PC_PRIORITY, 2, nullptr, "IFERROR749", After::None, Retain::ClientCtxSilent};
constexpr BulkGetter kPcMode{QEL_IF_ATTR_PC_MODE, 4, nullptr, "IFERROR748", After::None, Retain::ClientCtxSilent};
constexpr BulkGetter kPcFromHandle{QEL_IF_ATTR_PC_ID_FROM_HANDLE, 16, nullptr, "IFERROR754", After::None,
                                   Retain::ClientCtxSilent};
// The element is a request record, not an output: bulk_stat() fills one per interface, and the
// shim reaches the caller's records through the pointer inside it.
constexpr BulkGetter kGenericStats{QEL_IF_ATTR_GENERIC_STATS, sizeof(qel_if_generic_stat_req), Q("IFERROR514"),
                                   "IFERROR515"};
#undef Q

// The 802.1Q records, kept only for interfaces of encapsulation 5.
cerrno bulk_dot1q(app_ctx *app, const uint64_t *ifhs, qel_if_encap_dot1q *out, cerrno *results,
                  uint32_t count) noexcept {
    // The encapsulations and their codes go to private arrays, so the caller's results hold only
    // the outcome of the record read until the two are merged below.
    Scratch<uint32_t> encaps = scratch<uint32_t>(count);
    if (!encaps) {
        alloc_record(QEL_IF_QUOTED("IFERROR460"));
        return QEL_IF_ERR_NO_MEMORY;
    }
    Scratch<cerrno> encap_results = scratch<cerrno>(count);
    if (!encap_results) {
        alloc_record(QEL_IF_QUOTED("IFERROR462"));
        return QEL_IF_ERR_NO_MEMORY;
    }
    // The encapsulation is read first; if that fails as a whole, the records are not read and the
    // caller's arrays stay untouched.
    cerrno rc = bulk_twin(kEncap, app, ifhs, encaps.get(), encap_results.get(), count);
    if (rc != 0) return rc;
    rc = bulk_twin(kDot1q, app, ifhs, out, results, count);
    if (rc != 0) return rc;
    for (uint32_t i = 0; i < count; ++i) {
        // A failed encapsulation read takes precedence over the record's own result. An interface
        // with another encapsulation gets QEL_NO_HANDLER, and only one that is 802.1Q keeps both
        // its record and its result.
        if (encap_results[i] != 0)
            results[i] = encap_results[i];
        else if (encaps[i] != QEL_IF_ENCAP_DOT1Q)
            results[i] = QEL_NO_HANDLER;
        else
            continue;
        // Reached for excluded interfaces only, because the last branch continues the loop; it
        // wipes the record the shim may have written.
        out[i] = qel_if_encap_dot1q{};
    }
    return 0;
}

// Names carry no shim number, so the lookup goes to shim 0. Its bulk operation is preferred;
// without one each name is looked up alone, and the call returns 0 even if some names fail, with
// the codes in results.
cerrno bulk_handle(app_ctx *app, const char *const *names, uint64_t *ifhs, cerrno *results, uint32_t count) noexcept {
    const qel_if_shim_binding *b = binding_of(app, 0);
    if (b == nullptr) {
        shim_rc_record(QEL_IF_QUOTED("IFERROR477"), 0, QEL_IF_ERR_DOWN);
        return QEL_IF_ERR_DOWN;
    }
    if (b->ops.bulk_get_handle != nullptr) return b->ops.bulk_get_handle(b->info, names, ifhs, results, count);
    for (uint32_t i = 0; i < count; ++i) results[i] = qel_if_shim_get_handle(app, names[i], &ifhs[i]);
    return 0;
}

cerrno bulk_stat(app_ctx *app, const uint64_t *ifhs, uint32_t count, const uint32_t *list, uint64_t list_len,
                 cerrno *results, qel_if_stat_record *records) noexcept {
    Scratch<qel_if_generic_stat_req> reqs = scratch<qel_if_generic_stat_req>(count);
    if (!reqs) {
        alloc_record(QEL_IF_QUOTED("IFERROR516"));
        return QEL_IF_ERR_NO_MEMORY;
    }
    // The requests share one list of statistics but each points to its own output record. reqs
    // must outlive bulk_twin(), which hands the address of each element to the shim.
    for (uint32_t i = 0; i < count; ++i) reqs[i] = qel_if_generic_stat_req{list_len, list, &records[i]};
    return bulk_twin(kGenericStats, app, ifhs, reqs.get(), results, count);
}

}  // namespace
}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API cerrno qel_if_shim_bulk_has_property(app_ctx *app, const uint64_t *ifhs, qel_if_property prop,
                                             uint8_t *answers, cerrno *results, uint32_t count) {
    return bulk_property(app, ifhs, prop, answers, results, count);
}

// Needs the argument checks before bulk_property(), which reads the first handle and clears
// answers without testing either pointer or the count.
QEL_API cerrno qel_if_bulk_has_property(uint32_t app_handle, const uint64_t *ifhs, qel_if_property prop,
                                        uint8_t *answers, cerrno *results, uint32_t count) {
    const AppRef app = retained_app(Retain::Lookup, QEL_IF_QUOTED("IFERROR483"), app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    if (ifhs == nullptr || answers == nullptr || results == nullptr || count == 0) {
        args_record("IFERROR484");
        return QEL_IF_ERR_INVALID;
    }
    return bulk_property(app.get(), ifhs, prop, answers, results, count);
}

// Maps the older kind number to a property and then takes the property path. An unknown kind is
// refused before any of the caller's arrays is touched.
QEL_API cerrno qel_if_shim_bulk_has_attribute(app_ctx *app, const uint64_t *ifhs, uint8_t *answers, uint32_t kind,
                                              cerrno *results, uint32_t count) {
    qel_if_property prop = 0;
    if (!kind_property(kind, prop)) {
        QEL_ERROR_RECORD("ERROR: %s: passed invalid attribute to qel_if_has_attribute()", "IFERROR533");
        return QEL_IF_ERR_INVALID;
    }
    return bulk_property(app, ifhs, prop, answers, results, count);
}

// The kind is checked before the application handle, so a call with both wrong reports the kind.
// The remaining checks are those of qel_if_bulk_has_property().
QEL_API cerrno qel_if_bulk_has_attribute(uint32_t app_handle, const uint64_t *ifhs, uint8_t *answers, uint32_t kind,
                                         cerrno *results, uint32_t count) {
    qel_if_property prop = 0;
    if (!kind_property(kind, prop)) {
        QEL_ERROR_RECORD("ERROR: %s: passed invalid attribute to qel_if_has_attribute()", "IFERROR533");
        return QEL_IF_ERR_INVALID;
    }
    return qel_if_bulk_has_property(app_handle, ifhs, prop, answers, results, count);
}

// Defines two entry points from one row: the public one looks up the application and checks the
// arguments, while the shim one relies on its caller for a held application, non-null arrays and a
// count of at least 1.
#define QEL_IF_BULK(name, T, row)                                                                            \
    QEL_API cerrno qel_if_##name(uint32_t app_handle, const uint64_t *ifhs, T *out, cerrno *results,         \
                                 uint32_t count) {                                                           \
        return bulk_public(row, app_handle, ifhs, out, results, count);                                      \
    }                                                                                                        \
    QEL_API cerrno qel_if_shim_##name(app_ctx *app, const uint64_t *ifhs, T *out, cerrno *results,           \
                                      uint32_t count) {                                                      \
        return bulk_twin(row, app, ifhs, out, results, count);                                               \
    }
// The pointer array travels as void *, which a pointer to const elements does not convert to,
// hence the cast. bulk_twin() turns it back into an array of const pointers, so the caller's
// pointers are not changed.
#define QEL_IF_BULK_BUF(name, row)                                                                           \
    QEL_API cerrno qel_if_##name(uint32_t app_handle, const uint64_t *ifhs, char *const *bufs, cerrno *results, \
                                 uint32_t len, uint32_t count) {                                             \
        return bulk_public(row, app_handle, ifhs, const_cast<char **>(bufs), results, count, len);           \
    }                                                                                                        \
    QEL_API cerrno qel_if_shim_##name(app_ctx *app, const uint64_t *ifhs, char *const *bufs, cerrno *results, \
                                      uint32_t len, uint32_t count) {                                        \
        return bulk_twin(row, app, ifhs, const_cast<char **>(bufs), results, count, len);                    \
    }

// The type named here and the element size in the row must agree: uint16_t goes with 2 for the
// member priority, uint64_t with 8 for the SNMP index. Changing one without the other shifts each
// output after the first.
QEL_IF_BULK(bulk_get_type, uint32_t, kType)
QEL_IF_BULK(bulk_get_encap, uint32_t, kEncap)
QEL_IF_BULK(bulk_get_physical_loc, qel_if_physical_loc, kPhysLoc)
QEL_IF_BULK(bulk_get_oper_state, uint32_t, kOper)
QEL_IF_BULK(bulk_get_admin_state, uint32_t, kAdmin)
QEL_IF_BULK_BUF(bulk_get_name, kName)
QEL_IF_BULK_BUF(bulk_get_short_name, kShortName)
QEL_IF_BULK_BUF(bulk_get_description, kDesc)
QEL_IF_BULK(bulk_get_mtu, uint32_t, kMtu)
QEL_IF_BULK(bulk_get_vrf, qel_if_vrf, kVrf)
QEL_IF_BULK(bulk_get_bd, qel_if_bd, kBd)
QEL_IF_BULK(bulk_get_tx_bandwidth, uint32_t, kTxBw)
QEL_IF_BULK(bulk_get_rx_bandwidth, uint32_t, kRxBw)
QEL_IF_BULK(bulk_get_speed, uint32_t, kSpeed)
QEL_IF_BULK(bulk_get_speed_max, uint32_t, kSpeedMax)
QEL_IF_BULK(bulk_get_input_flow_control, uint32_t, kInFc)
QEL_IF_BULK(bulk_get_output_flow_control, uint32_t, kOutFc)
QEL_IF_BULK(bulk_get_auto_negotiation, uint32_t, kAutoNeg)
QEL_IF_BULK(bulk_get_snmp_if_index, uint64_t, kSnmp)
QEL_IF_BULK(bulk_get_statistics, qel_if_statistics, kStats)
QEL_IF_BULK(bulk_get_unidir_mode, uint32_t, kUnidir)
QEL_IF_BULK(bulk_get_port_channel_id, uint64_t, kPcId)
QEL_IF_BULK(bulk_get_port_channel_member_priority, uint16_t, kPcPrio)
QEL_IF_BULK(bulk_get_port_channel_member_mode, uint32_t, kPcMode)
QEL_IF_BULK(get_port_channel_from_handle, qel_if_pc_from_handle, kPcFromHandle)

// 802.1Q: the twin reads the records; the public getter keeps them only
// where the encapsulation is 5.
QEL_API cerrno qel_if_shim_bulk_get_encap_dot1q(app_ctx *app, const uint64_t *ifhs, qel_if_encap_dot1q *dot1qs,
                                                cerrno *results, uint32_t count) {
    return bulk_twin(kDot1q, app, ifhs, dot1qs, results, count);
}

// Written out instead of generated, because the generated form would return the records without
// comparing the encapsulation. It borrows the codes of kDot1q for its checks.
QEL_API cerrno qel_if_bulk_get_encap_dot1q(uint32_t app_handle, const uint64_t *ifhs, qel_if_encap_dot1q *dot1qs,
                                           cerrno *results, uint32_t count) {
    const AppRef app = retained_app(Retain::Lookup, kDot1q.app_code, app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    if (ifhs == nullptr || dot1qs == nullptr || results == nullptr || count == 0) {
        args_record(kDot1q.arg_code);
        return QEL_IF_ERR_INVALID;
    }
    return bulk_dot1q(app.get(), ifhs, dot1qs, results, count);
}

QEL_API cerrno qel_if_shim_bulk_get_handle(app_ctx *app, const char *const *names, uint64_t *ifhs, cerrno *results,
                                           uint32_t count) {
    return bulk_handle(app, names, ifhs, results, count);
}

QEL_API cerrno qel_if_bulk_get_handle(uint32_t app_handle, const char *const *names, uint64_t *ifhs, cerrno *results,
                                      uint32_t count) {
    const AppRef app = retained_app(Retain::Lookup, QEL_IF_QUOTED("IFERROR439"), app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    if (names == nullptr || ifhs == nullptr || results == nullptr || count == 0) {
        args_record("IFERROR440");
        return QEL_IF_ERR_INVALID;
    }
    // Tested after the null and zero checks, since it reads the array itself. A single null name
    // refuses the whole call before a lookup is made.
    if (!all_present(names, count)) {
        args_record("IFERROR440");
        return QEL_IF_ERR_INVALID;
    }
    return bulk_handle(app.get(), names, ifhs, results, count);
}

QEL_API cerrno qel_if_shim_bulk_get_stat(app_ctx *app, const uint64_t *ifhs, uint64_t count, const uint32_t *list,
                                         uint64_t list_len, cerrno *results, qel_if_stat_record *records) {
    // Keeps the conversion below exact: 4294967296 would become 0 interfaces. The largest count
    // accepted is 4294967295.
    if (count > UINT32_MAX) return QEL_IF_ERR_INVALID;
    return bulk_stat(app, ifhs, uint32_t(count), list, list_len, results, records);
}

QEL_API cerrno qel_if_bulk_get_stat(uint32_t app_handle, const uint64_t *ifhs, uint64_t count, const uint32_t *list,
                                    uint64_t list_len, cerrno *results, qel_if_stat_record *records) {
    const AppRef app = retained_app(Retain::Lookup, kGenericStats.app_code, app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    // The bulk request counts in 32 bits: a larger count is refused rather
    // than cut.
    if (ifhs == nullptr || count == 0 || count > UINT32_MAX || (list_len != 0 && list == nullptr) ||
        results == nullptr || records == nullptr) {
        args_record(kGenericStats.arg_code);
        return QEL_IF_ERR_INVALID;
    }
    // The first two words of each record are input and must be set by the caller before the read.
    // One record with a zero in either refuses the whole request, and no shim has been called by
    // then.
    for (uint64_t i = 0; i < count; ++i)
        if (records[i].word[0] == 0 || records[i].word[1] == 0) {
            args_record("IFERROR518");
            return QEL_IF_ERR_INVALID;
        }
    return bulk_stat(app.get(), ifhs, uint32_t(count), list, list_len, results, records);
}

}  // extern "C"
