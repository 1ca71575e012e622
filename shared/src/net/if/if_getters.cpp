// Single-interface reads: the attribute dispatch every read goes through,
// the property test, handle by name, and the public getters with their
// argument checks and the rules that make an attribute apply or not.
//
// A read holds one reference on the application handle and takes no lock:
// the registry is read through its presence flags and the binding's own copy
// of the shim's operations, so nothing is allocated on the way.
#include <qel/qel_if.h>

#include <cstring>

#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

// What a getter applies beside the dispatch. The Ethernet rules belong to
// the twin; the others to the public getter.
enum class Rule : uint8_t { None, EthernetUp, Ethernet, Dot1q, Mac, NotLayer2, Stats, ZeroLoc };

// One row per attribute: read_public() takes its checks, record codes and rule from it, while the
// macro-made twins use only attr and rule.
struct Getter {
    qel_if_attr attr;
    uint32_t min_len;  // the caller's buffer length at least this; 0 for a fixed output
    // The three codes name the failing check in the order the checks run: application handle,
    // interface handle, then output argument. The rows with Retain::ClientCtxSilent leave app_code
    // null.
    const char *app_code;
    const char *if_code;
    const char *arg_code;
    // A row that names no rule gets just the argument checks and the dispatch.
    Rule rule = Rule::None;
    Retain retain = Retain::Lookup;
};

// One attribute read of 4 bytes through the full dispatch.
cerrno read_u32(app_ctx *app, uint64_t ifh, qel_if_attr attr, uint32_t &v) noexcept {
    // Going through the dispatch means a rule's own read also meets the deleted-interface test and
    // any redirect, so a rule can fail with the same errors as the read it guards.
    return qel_if_get_attribute_dispatch(app, ifh, attr, &v, sizeof v);
}

// Shared body of the qel_if_shim_ getters. It checks neither out nor len and ignores every rule
// but the two Ethernet ones, so a caller of a twin must have tested its arguments itself.
cerrno twin(app_ctx *app, uint64_t ifh, qel_if_attr attr, void *out, uint64_t len, Rule rule) noexcept {
    if (rule == Rule::EthernetUp || rule == Rule::Ethernet) {
        const cerrno rc = ethernet_rule(app, ifh, rule == Rule::EthernetUp);
        if (rc != 0) return rc;
    }
    return qel_if_get_attribute_dispatch(app, ifh, attr, out, len);
}

// The public getter's own rules, before the twin's read.
cerrno public_rule(app_ctx *app, uint64_t ifh, Rule rule) noexcept {
    // A rule answers QEL_NO_HANDLER when the attribute does not apply to the interface, which
    // keeps that case apart from a failed read, whose own code is returned unchanged.
    cerrno rc = 0;
    switch (rule) {
    case Rule::Dot1q:
    case Rule::Mac: {
        uint32_t encap = 0;
        rc = read_u32(app, ifh, QEL_IF_ATTR_IF_ENCAP, encap);
        if (rc != 0) return rc;
        // The Dot1q rule takes one encapsulation, the Mac rule takes three: with QEL_IF_ENCAP_ATM
        // a MAC read goes on, while a dot1q read ends in QEL_NO_HANDLER.
        const bool fits = rule == Rule::Dot1q ? encap == QEL_IF_ENCAP_DOT1Q : qel_if_shim_has_mac_address(encap);
        return fits ? 0 : QEL_NO_HANDLER;
    }
    case Rule::NotLayer2: {
        uint8_t l2 = 0;
        // The output is a single byte, unlike the 4-byte attributes, so read_u32() cannot serve
        // here: the length handed on must match the attribute's size.
        rc = qel_if_get_attribute_dispatch(app, ifh, QEL_IF_ATTR_IS_LAYER2, &l2, sizeof l2);
        if (rc != 0) return rc;
        return l2 != 0 ? QEL_NO_HANDLER : 0;
    }
    // The Ethernet rules land here too and pass, because twin() applies them next; Stats and
    // ZeroLoc are handled in read_public().
    default:
        return 0;
    }
}

// A public getter: reference, checks, rules, read.
cerrno read_public(const Getter &g, uint32_t app_handle, uint64_t ifh, void *out, uint64_t len) noexcept {
    // The reference lasts until this function returns, so the context stays valid through the
    // rule's reads and the final one, and each early return drops it.
    const AppRef app = retained_app(g.retain, g.app_code, app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    if (ifh == 0) {
        if_record(g.if_code, ifh);
        return QEL_IF_ERR_INVALID;
    }
    // With min_len 0 the length test cannot fail and only a null output is refused. For the name
    // and description rows a buffer shorter than the minimum is refused before any shim is asked.
    if (out == nullptr || len < g.min_len) {
        args_record(g.arg_code);
        return QEL_IF_ERR_INVALID;
    }
    // The clearing must follow the null check. It comes before the read, so bytes the shim leaves
    // unwritten read as 0, and a failed read leaves a zeroed location. The twin does not clear.
    if (g.rule == Rule::ZeroLoc) std::memset(out, 0, len);
    cerrno rc = public_rule(app.get(), ifh, g.rule);
    // The twin's Ethernet checks run only once the public rule has passed, and the first failure
    // is what the caller gets.
    if (rc == 0) rc = twin(app.get(), ifh, g.attr, out, len, g.rule);
    if (rc != 0 && g.rule == Rule::Stats) rc_record(QEL_IF_QUOTED("IFERROR317"), rc);
    return rc;
}

// Shorthand for the table only, undefined again after it. The interface code is wrapped in each
// row and the argument code in none; a new row should keep to that.
#define Q QEL_IF_QUOTED
constexpr Getter kIsLayer2{QEL_IF_ATTR_IS_LAYER2, 0, Q("IFERROR54"), Q("IFERROR55"), "IFERROR56"};
constexpr Getter kBaseIf{QEL_IF_ATTR_BASE_IF, 0, Q("IFERROR59"), Q("IFERROR60"), "IFERROR61"};
constexpr Getter kType{QEL_IF_ATTR_IF_TYPE, 0, Q("IFERROR62"), Q("IFERROR63"), "IFERROR64"};
// ZeroLoc acts in the public getter alone, so callers of the twin must clear the structure
// themselves if they rely on it.
constexpr Getter kPhysLoc{QEL_IF_ATTR_PHYS_LOC, 0, Q("IFERROR83"), Q("IFERROR84"), "IFERROR85", Rule::ZeroLoc};
constexpr Getter kEncap{QEL_IF_ATTR_IF_ENCAP, 0, Q("IFERROR65"), Q("IFERROR66"), "IFERROR67"};
constexpr Getter kOper{QEL_IF_ATTR_OPER_STATE, 0, Q("IFERROR68"), Q("IFERROR69"), "IFERROR70"};
constexpr Getter kAdmin{QEL_IF_ATTR_ADMIN_STATE, 0, Q("IFERROR71"), Q("IFERROR72"), "IFERROR73"};
constexpr Getter kName{QEL_IF_ATTR_IF_NAME, QEL_IF_NAME_BUF_MIN, Q("IFERROR74"), Q("IFERROR75"), "IFERROR76"};
constexpr Getter kShortName{QEL_IF_ATTR_IF_SHORT_NAME, QEL_IF_NAME_BUF_MIN, Q("IFERROR77"), Q("IFERROR78"),
                            "IFERROR79"};
constexpr Getter kSnmp{QEL_IF_ATTR_SNMP_INDEX, 0, Q("IFERROR92"), Q("IFERROR93"), "IFERROR94"};
constexpr Getter kUnidir{QEL_IF_ATTR_UNIDIR_MODE, 0, Q("IFERROR95"), Q("IFERROR96"), "IFERROR97"};
constexpr Getter kMtu{QEL_IF_ATTR_MTU, 0, Q("IFERROR80"), Q("IFERROR81"), "IFERROR82"};
constexpr Getter kTxBw{QEL_IF_ATTR_TX_BANDWIDTH, 0, Q("IFERROR86"), Q("IFERROR87"), "IFERROR88"};
constexpr Getter kRxBw{QEL_IF_ATTR_RX_BANDWIDTH, 0, Q("IFERROR89"), Q("IFERROR90"), "IFERROR91"};
// EthernetUp costs two extra dispatches, the type and then the operational state, before the
// duplex mode itself is read.
constexpr Getter kDuplex{QEL_IF_ATTR_DUPLEX_MODE, 0, Q("IFERROR98"), Q("IFERROR99"), "IFERROR100", Rule::EthernetUp};
constexpr Getter kMac{QEL_IF_ATTR_MAC_ADDR, 0, Q("IFERROR101"), Q("IFERROR102"), "IFERROR103", Rule::Mac};
constexpr Getter kMaxMac{QEL_IF_ATTR_MAX_MAC_FILTERS, 0, Q("IFERROR104"), Q("IFERROR105"), "IFERROR106"};
constexpr Getter kStats{QEL_IF_ATTR_STATISTICS, 0, Q("IFERROR310"), Q("IFERROR311"), "IFERROR312", Rule::Stats};
constexpr Getter kDesc{QEL_IF_ATTR_IF_DESCRIPTION, QEL_IF_DESCRIPTION_BUF_MIN, Q("IFERROR454"), Q("IFERROR442"),
                       "IFERROR455"};
// The encapsulation is read first, so an interface with another one gives QEL_NO_HANDLER without
// the shim being asked for its dot1q data.
constexpr Getter kDot1q{QEL_IF_ATTR_ENCAP_DOT1Q, 0, Q("IFERROR479"), Q("IFERROR453"), "IFERROR456", Rule::Dot1q};
// A layer 2 interface answers QEL_NO_HANDLER here. The twin skips this test and asks the shim
// directly.
constexpr Getter kVrf{QEL_IF_ATTR_VRF, 0, Q("IFERROR447"), Q("IFERROR448"), "IFERROR449", Rule::NotLayer2};
constexpr Getter kBd{QEL_IF_ATTR_BD, 0, Q("IFERROR370"), Q("IFERROR371"), "IFERROR372"};
constexpr Getter kStatCount{QEL_IF_ATTR_SUPPORTED_STAT_COUNT, 0, Q("IFERROR511"), Q("IFERROR512"), "IFERROR513"};
constexpr Getter kStatSupported{QEL_IF_ATTR_STAT_SUPPORTED, 0, Q("IFERROR492"), Q("IFERROR385"), "IFERROR386"};
constexpr Getter kSpeed{QEL_IF_ATTR_SPEED, 0, "IFERROR550", Q("IFERROR551"), "IFERROR552", Rule::EthernetUp,
                        Retain::ClientCtx};
// Ethernet without the state test: the maximum speed can be read while the interface is down, when
// the current speed gives QEL_IF_ERR_DOWN.
constexpr Getter kSpeedMax{QEL_IF_ATTR_SPEED_MAX, 0, "IFERROR563", Q("IFERROR564"), "IFERROR565", Rule::Ethernet,
                           Retain::ClientCtx};
constexpr Getter kInFc{QEL_IF_ATTR_INPUT_FLOW_CONTROL, 0, Q("IFERROR566"), Q("IFERROR567"), "IFERROR568",
                       Rule::EthernetUp};
constexpr Getter kOutFc{QEL_IF_ATTR_OUTPUT_FLOW_CONTROL, 0, Q("IFERROR569"), Q("IFERROR570"), "IFERROR571",
                        Rule::EthernetUp};
constexpr Getter kAutoNeg{QEL_IF_ATTR_AUTO_NEGOTIATION, 0, Q("IFERROR576"), Q("IFERROR577"), "IFERROR578",
                          Rule::EthernetUp};
// The silent retain goes with a null application code in this row and the next two, so changing
// the retain mode means supplying a code as well.
constexpr Getter kPcId{QEL_IF_ATTR_PC_ID, 0, nullptr, Q("IFERROR745"), "IFERROR758", Rule::None,
                       Retain::ClientCtxSilent};
constexpr Getter kPcPrio{QEL_IF_ATTR_PC_PRIORITY, 0, nullptr, Q("IFERROR746"), "IFERROR759", Rule::None,
                         Retain::ClientCtxSilent};
constexpr Getter kPcMode{QEL_IF_ATTR_PC_MODE, 0, nullptr, Q("IFERROR747"), "IFERROR760", Rule::None,
                         Retain::ClientCtxSilent};
#undef Q

// The property test without its reference.
cerrno property(app_ctx *app, uint64_t ifh, qel_if_property prop, uint8_t *answer) noexcept {
    // The interface handle itself carries the index of the shim that owns it, so no lookup by
    // handle is needed.
    const uint32_t owner = QEL_IF_SHIM_OF(ifh);
    if (!owner_registered(owner)) return QEL_IF_ERR_NOT_FOUND;
    // Declared before ops_for() fills it, so that a shim found through the registry stays
    // referenced while ops is in use.
    ShimRef hold;
    const qel_if_shim_ops *ops = ops_for(app, owner, hold);
    // A shim that lacks the operation gives QEL_NO_HANDLER, which the dispatch reads as "cannot
    // say" and not as a failure.
    if (ops == nullptr || ops->has_property == nullptr) {
        unsupported_record(QEL_IF_QUOTED("IFERROR531"), owner, app->handle.load(std::memory_order_relaxed));
        return QEL_NO_HANDLER;
    }
    // ops may have come from the registry, for a shim this application is not bound to. The call
    // needs the binding's info, so that case ends in QEL_IF_ERR_INVALID, though the shim does have
    // the operation.
    const qel_if_shim_binding *b = binding_of(app, owner);
    if (b == nullptr) {
        shim_rc_record(QEL_IF_QUOTED("IFERROR533"), owner, QEL_IF_ERR_INVALID);
        return QEL_IF_ERR_INVALID;
    }
    *answer = 0;
    // The answer is preset to 0, so a shim that returns success without writing it means the
    // interface lacks the property.
    return b->ops.has_property(b->info, ifh, prop, answer);
}

}  // namespace

// Records the failure itself, so callers just return QEL_IF_ERR_NOT_FOUND and must not record it
// again.
bool owner_registered(uint32_t owner) noexcept {
    if (shim_present(owner)) return true;
    shim_rc_record(QEL_IF_QUOTED("IFERROR287"), owner, QEL_IF_ERR_NOT_FOUND);
    return false;
}

// The binding's copy comes first and leaves hold untouched. Otherwise the result points into the
// shim that hold refers to, so hold must outlive every use of the pointer. Null means neither
// source has the shim.
const qel_if_shim_ops *ops_for(const app_ctx *app, uint32_t index, ShimRef &hold) noexcept {
    if (const qel_if_shim_binding *b = binding_of(app, index)) return &b->ops;
    hold = shim(index);
    return hold ? &hold->reg.ops : nullptr;
}

// Asks the owning shim which shim serves this attribute. A missing binding or a shim without the
// operation counts as no redirect and returns 0 with serving set to owner; the dispatch then
// reports the missing binding.
cerrno redirect(const app_ctx *app, uint32_t owner, uint64_t ifh, qel_if_attr attr, uint32_t &serving) noexcept {
    serving = owner;
    const qel_if_shim_binding *b = binding_of(app, owner);
    if (b == nullptr || b->ops.attr_redirect == nullptr) return 0;
    const qel_if_attr_redirect what{ifh, attr};
    // Preset to the owner, so a shim that does not redirect may leave it alone.
    uint32_t to = owner;
    const cerrno rc = b->ops.attr_redirect(b->info, &what, &to);
    if (rc != 0) {
        shim_rc_record(QEL_IF_QUOTED("IFERROR356"), owner, rc);
        return rc;
    }
    if (to == owner) return 0;
    QEL_IF_EVENT(kStep, "%s: shim %d attr '%s' ifh 0x%llx redirected to shim %d", "IFEVENT33", int(owner),
                 attr_name(attr), (unsigned long long)ifh, int(to));
    // The target is passed on unchecked, and its own attr_redirect is not asked: a redirect goes
    // one step only. The dispatch tests that the target is present and bound.
    serving = to;
    return 0;
}

// The type is tested before the state, so a non-Ethernet interface that is down gives
// QEL_NO_HANDLER and not QEL_IF_ERR_DOWN.
cerrno ethernet_rule(app_ctx *app, uint64_t ifh, bool up) noexcept {
    uint32_t type = 0;
    cerrno rc = read_u32(app, ifh, QEL_IF_ATTR_IF_TYPE, type);
    if (rc != 0) return rc;
    if (!qel_if_shim_is_ethernet(type)) return QEL_NO_HANDLER;
    if (!up) return 0;
    uint32_t state = 0;
    rc = read_u32(app, ifh, QEL_IF_ATTR_OPER_STATE, state);
    if (rc != 0) return rc;
    // Only the DOWN state is refused; any other value lets the read go on.
    return state == QEL_IF_OPER_STATE_DOWN ? QEL_IF_ERR_DOWN : 0;
}

// Maps one kind to one property. On false, prop is left as it was, so the caller must test the
// result before using it.
bool kind_property(uint32_t kind, qel_if_property &prop) noexcept {
    switch (kind) {
    case QEL_IF_ATTR_KIND_VISIBLE: prop = QEL_IF_PROP_VISIBLE; return true;
    case QEL_IF_ATTR_KIND_HIDDEN: prop = QEL_IF_PROP_HIDDEN; return true;
    case QEL_IF_ATTR_KIND_DELETED: prop = QEL_IF_PROP_DELETED; return true;
    case QEL_IF_ATTR_KIND_RESYNC: prop = QEL_IF_PROP_RESYNC; return true;
    default: return false;
    }
}

}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

// Steps in order: the owner must be registered, the interface not deleted if the application
// refuses such reads, then the serving shim is settled and its get_attr called. The app reference
// must be held by the caller, since none is taken here.
QEL_API cerrno qel_if_get_attribute_dispatch(app_ctx *app, uint64_t ifh, qel_if_attr attr, void *out, uint64_t len) {
    const uint32_t owner = QEL_IF_SHIM_OF(ifh);
    if (!owner_registered(owner)) return QEL_IF_ERR_NOT_FOUND;
    // The test asks the owner, before any redirect, and goes through property() and not through
    // this function, so it does not recurse.
    if (deleted_refused(app)) {
        uint8_t deleted = 0;
        const cerrno rc = property(app, ifh, QEL_IF_PROP_DELETED, &deleted);
        // QEL_NO_HANDLER is let through: a shim that cannot report deletion is treated as if the
        // interface still exists. Other errors end the read.
        if (rc != 0 && rc != QEL_NO_HANDLER) return rc;
        if (rc == 0 && deleted != 0) {
            QEL_ERROR_RECORD("ERROR: %s: Attempted to access attributes for deleted interface with handle 0x%x",
                             "IFERROR530", unsigned(ifh));
            return QEL_IF_ERR_INVALID;
        }
    }
    uint32_t serving = owner;
    cerrno rc = redirect(app, owner, ifh, attr, serving);
    if (rc != 0) return rc;
    // The owner's presence was tested on entry, so only a different target needs it here. If shim
    // 2 redirects to shim 5, shim 5 must be present too, or the read ends in QEL_IF_ERR_NOT_FOUND.
    if (serving != owner && !shim_present(serving)) {
        shim_rc_record(QEL_IF_QUOTED("IFERROR382"), serving, QEL_IF_ERR_NOT_FOUND);
        return QEL_IF_ERR_NOT_FOUND;
    }
    // Being present is not enough: the application needs its own binding to the serving shim,
    // whose info goes with the call. The interface handle stays the original one, even after a
    // redirect.
    const qel_if_shim_binding *b = binding_of(app, serving);
    if (b == nullptr) {
        shim_rc_record(QEL_IF_QUOTED("IFERROR304"), serving, QEL_IF_ERR_INVALID);
        return QEL_IF_ERR_INVALID;
    }
    // The length comes first, then the buffer. This is a local copy, so a length the shim might
    // store in it does not reach the caller.
    qel_if_attr_value value{len, out};
    return b->ops.get_attr(b->info, ifh, attr, &value);
}

// For callers that already hold the application context. A null answer is not tested here, unlike
// in qel_if_has_property().
QEL_API cerrno qel_if_shim_has_property(app_ctx *app, uint64_t ifh, qel_if_property prop, uint8_t *answer) {
    return property(app, ifh, prop, answer);
}

QEL_API cerrno qel_if_has_property(uint32_t app_handle, uint64_t ifh, qel_if_property prop, uint8_t *answer) {
    const AppRef app = retained_app(Retain::Lookup, QEL_IF_QUOTED("IFERROR480"), app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    if (ifh == 0) {
        if_record(QEL_IF_QUOTED("IFERROR481"), ifh);
        return QEL_IF_ERR_INVALID;
    }
    if (answer == nullptr) {
        args_record("IFERROR482");
        return QEL_IF_ERR_INVALID;
    }
    // A null answer has been refused above, which matters because property() writes through it
    // before calling the shim.
    return property(app.get(), ifh, prop, answer);
}

// The kind is checked first, so an unknown kind is reported even when the application handle is
// bad too. The remaining checks are left to qel_if_has_property().
QEL_API cerrno qel_if_has_attribute(uint32_t app_handle, uint64_t ifh, uint8_t *answer, uint32_t kind) {
    qel_if_property prop = 0;
    if (!kind_property(kind, prop)) {
        QEL_ERROR_RECORD("ERROR: %s: passed invalid attribute to qel_if_has_attribute()", "IFERROR533");
        return QEL_IF_ERR_INVALID;
    }
    return qel_if_has_property(app_handle, ifh, prop, answer);
}

// Answered from the context alone, without asking a shim.
QEL_API cerrno qel_if_get_scope(uint32_t app_handle, uint32_t *scope) {
    const AppRef app = retained_app(Retain::Lookup, QEL_IF_QUOTED("IFERROR57"), app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    if (scope == nullptr) {
        args_record("IFERROR58");
        return QEL_IF_ERR_INVALID;
    }
    *scope = app->scope;
    return 0;
}

// A name carries no shim index, so the question always goes to shim 0. An application without a
// binding to it gets QEL_IF_ERR_NO_MEMORY, and name and ifh are passed on untested.
QEL_API cerrno qel_if_shim_get_handle(app_ctx *app, const char *name, uint64_t *ifh) {
    const qel_if_shim_binding *b = binding_of(app, 0);
    if (b == nullptr) {
        shim_rc_record(QEL_IF_QUOTED("IFERROR476"), 0, QEL_IF_ERR_NO_MEMORY);
        return QEL_IF_ERR_NO_MEMORY;
    }
    if (b->ops.get_handle_by_name == nullptr) {
        unsupported_record(QEL_IF_QUOTED("IFERROR476"), 0, app->handle.load(std::memory_order_relaxed));
        return QEL_NO_HANDLER;
    }
    return b->ops.get_handle_by_name(b->info, name, ifh);
}

QEL_API cerrno qel_if_get_handle(uint32_t app_handle, const char *name, uint64_t *ifh) {
    const AppRef app = retained_app(Retain::Lookup, QEL_IF_QUOTED("IFERROR457"), app_handle);
    if (!app) return QEL_IF_ERR_INVALID;
    // The arguments are tested here because the shim variant does not do it.
    if (name == nullptr || ifh == nullptr) {
        args_record("IFERROR459");
        return QEL_IF_ERR_INVALID;
    }
    return qel_if_shim_get_handle(app.get(), name, ifh);
}

QEL_API bool qel_if_shim_is_ethernet(uint32_t type) { return type == QEL_IF_TYPE_ETHERNET; }

// The list behind the public MAC getter's rule: adding an encapsulation here also opens that
// getter to it.
QEL_API bool qel_if_shim_has_mac_address(uint32_t encap) {
    return encap == QEL_IF_ENCAP_DOT1Q || encap == QEL_IF_ENCAP_ATM || encap == QEL_IF_ENCAP_ETHER;
}

// Compares only the levels the filter's flags select. With the L1 and L3 flags, level[0] and
// level[2] must be equal and the rest are ignored; with no flags set, every location matches. A
// null on either side never matches.
QEL_API bool qel_if_iterator_physical_loc_match(const qel_if_physical_loc *filter, const qel_if_physical_loc *loc) {
    if (filter == nullptr || loc == nullptr) return false;
    const uint8_t f = filter->match_flags;
    if ((f & QEL_IF_LOC_MATCH_ONE) != 0) {
        // With MATCH_ONE a single level decides: index 4 if the L5 flag is set, otherwise index 3,
        // whatever the other level flags say.
        const int level = (f & QEL_IF_LOC_MATCH_L5) != 0 ? 4 : 3;
        return filter->level[level] == loc->level[level];
    }
    // The shift relies on the five level flags being consecutive bits that start at L1.
    for (int level = 0; level < 5; ++level)
        if ((f & (QEL_IF_LOC_MATCH_L1 << level)) != 0 && filter->level[level] != loc->level[level]) return false;
    return true;
}

// The getters and their twins.
#define QEL_IF_GETTER(name, T, row)                                                            \
    QEL_API cerrno qel_if_##name(uint32_t app_handle, uint64_t ifh, T *out) {                  \
        return read_public(row, app_handle, ifh, out, sizeof(T));                              \
    }                                                                                          \
    QEL_API cerrno qel_if_shim_##name(app_ctx *app, uint64_t ifh, T *out) {                    \
        return twin(app, ifh, row.attr, out, sizeof(T), row.rule);                             \
    }
// The caller's own length is passed on here in place of sizeof(T). The minimum length is enforced
// only by the public form; the twin hands a short buffer to the shim as it is.
#define QEL_IF_BUF_GETTER(name, row)                                                           \
    QEL_API cerrno qel_if_##name(uint32_t app_handle, uint64_t ifh, char *buf, uint32_t len) { \
        return read_public(row, app_handle, ifh, buf, len);                                    \
    }                                                                                          \
    QEL_API cerrno qel_if_shim_##name(app_ctx *app, uint64_t ifh, char *buf, uint32_t len) {   \
        return twin(app, ifh, row.attr, buf, len, row.rule);                                   \
    }

// The type given here sets the length handed to the shim, so it must match what the attribute in
// the row writes. A getter with a wrong type would still compile, because out travels as a void
// pointer.
QEL_IF_GETTER(is_layer2, uint8_t, kIsLayer2)
QEL_IF_GETTER(get_base_interface, uint64_t, kBaseIf)
QEL_IF_GETTER(get_type, uint32_t, kType)
QEL_IF_GETTER(get_physical_loc, qel_if_physical_loc, kPhysLoc)
QEL_IF_GETTER(get_encap, uint32_t, kEncap)
QEL_IF_GETTER(get_oper_state, uint32_t, kOper)
QEL_IF_GETTER(get_admin_state, uint32_t, kAdmin)
QEL_IF_BUF_GETTER(get_name, kName)
QEL_IF_BUF_GETTER(get_short_name, kShortName)
QEL_IF_GETTER(get_snmp_if_index, uint64_t, kSnmp)
QEL_IF_GETTER(get_unidir_mode, uint32_t, kUnidir)
QEL_IF_GETTER(get_mtu, uint32_t, kMtu)
QEL_IF_GETTER(get_tx_bandwidth, uint32_t, kTxBw)
QEL_IF_GETTER(get_rx_bandwidth, uint32_t, kRxBw)
QEL_IF_GETTER(get_ether_duplex_mode, uint32_t, kDuplex)
QEL_IF_GETTER(get_max_mac_filters, uint32_t, kMaxMac)
QEL_IF_GETTER(get_statistics, qel_if_statistics, kStats)
QEL_IF_BUF_GETTER(get_description, kDesc)
QEL_IF_GETTER(get_encap_dot1q, qel_if_encap_dot1q, kDot1q)
QEL_IF_GETTER(get_vrf, qel_if_vrf, kVrf)
QEL_IF_GETTER(get_bd, qel_if_bd, kBd)
QEL_IF_GETTER(get_stat_count, uint64_t, kStatCount)
QEL_IF_GETTER(get_speed, uint32_t, kSpeed)
QEL_IF_GETTER(get_speed_max, uint32_t, kSpeedMax)
QEL_IF_GETTER(get_input_flow_control, uint32_t, kInFc)
QEL_IF_GETTER(get_output_flow_control, uint32_t, kOutFc)
QEL_IF_GETTER(get_auto_negotiation, uint32_t, kAutoNeg)
QEL_IF_GETTER(get_port_channel_id, uint64_t, kPcId)
QEL_IF_GETTER(get_port_channel_member_priority, uint16_t, kPcPrio)
QEL_IF_GETTER(get_port_channel_member_mode, uint32_t, kPcMode)

// The MAC address is 6 bytes, not an array type the macro can size.
QEL_API cerrno qel_if_get_ether_mac_address(uint32_t app_handle, uint64_t ifh, uint8_t *mac) {
    // A pointer parameter has lost its array size, so the caller must provide at least 6 bytes;
    // nothing here can test that.
    return read_public(kMac, app_handle, ifh, mac, 6);
}
// Rule::None gives the same result as the row's Mac rule would, since twin() ignores that one: the
// encapsulation is not tested on this path.
QEL_API cerrno qel_if_shim_get_ether_mac_address(app_ctx *app, uint64_t ifh, uint8_t *mac) {
    return twin(app, ifh, QEL_IF_ATTR_MAC_ADDR, mac, 6, Rule::None);
}

// The list request lives on the caller's stack: a count without a list is
// refused, a count of 0 may come without one.
QEL_API cerrno qel_if_get_stat_supported(uint32_t app_handle, uint64_t ifh, uint32_t *list, uint64_t count) {
    // The shim receives this request as its output buffer and reaches the caller's list through
    // it, so the length passed is that of the request and not of the list.
    qel_if_stat_list_req req{count, list};
    const Getter g = kStatSupported;
    if (count != 0 && list == nullptr) {
        // The argument check comes after the handle checks.
        return read_public(g, app_handle, ifh, nullptr, sizeof req);
    }
    // With a count of 0 the output is still the request, never null, so the argument check passes
    // even without a list.
    return read_public(g, app_handle, ifh, &req, sizeof req);
}
QEL_API cerrno qel_if_shim_get_stat_supported(app_ctx *app, uint64_t ifh, uint32_t *list, uint64_t count) {
    // No check of count against list is made here: a caller passing a count must also pass a list
    // with room for it.
    qel_if_stat_list_req req{count, list};
    return twin(app, ifh, QEL_IF_ATTR_STAT_SUPPORTED, &req, sizeof req, Rule::None);
}

}  // extern "C"
