// Operation lists: the shim a list goes to, the class-map and policy-map
// operations' checks, the policy-map class rules, set requests answered by
// sync and async shims with their statuses and handles, the result fetch,
// list deletion with the handles it removes, and a list whose client goes
// while its shim still holds it. Each case runs policy in a child process.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plc_olist.h"
#include "plc_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// The initialiser runs before main, so the environment object exists before gtest starts the first
// test. The pointer itself is not read afterwards, hence maybe_unused.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// Picks the policy-map or the class-map counter by pmap. It uses EXPECT because gtest's ASSERT
// macros need a void function; a failed call is recorded as a test failure and the tests carry on
// with the value in n. Callers compare the count before and after a call to see whether the list
// grew.
uint64_t count_of(qel_plc_olist *list, bool pmap = false) {
    uint64_t n = 0;
    EXPECT_EQ(pmap ? qel_plc_olist_get_num_pmap(list, &n) : qel_plc_olist_get_num_cmap(list, &n), 0u);
    return n;
}

// The shim a list holds: the one it is sent to.
uint16_t list_shim(const qel_plc_olist *list) { return list->req.shim_id; }

// ---- The list's shim, class-map operations ----

enum class Op { kCreate, kModify, kReplace, kDelete };

// One class-map operation as plain data, so a table row can hold both the operations that prepare
// a list and the one under test.
struct CmapCall {
    Op op;
    uint64_t handle;  // the table handle of a create, else the class map's
};

// Runs one table entry against the list and passes its status through. The operation pointer is
// dropped, since the shim tests look at the list and not at the operation. The remaining arguments
// are fixed to values the checks accept, such as replace filter 2, so a refusal can only come from
// the handle or from the list's shim.
cerrno apply(qel_plc_olist *list, const CmapCall &c) {
    qel_plc_op_cmap *op = nullptr;
    switch (c.op) {
    case Op::kCreate: return qel_plc_olist_create_cmap(list, 0, nullptr, c.handle, 0, 0, &op);
    case Op::kModify: return qel_plc_olist_modify_cmap(list, c.handle, &op);
    case Op::kReplace: return qel_plc_olist_replace_cmap(list, c.handle, 2, &op);
    case Op::kDelete: return qel_plc_olist_delete_cmap(list, c.handle, &op);
    }
    // Reached for a value outside the enum only. It is nonzero so that a caller expecting success
    // fails.
    return 1;
}

// A case of the one-shim rule: the history of the list, the call, and what both the status and the
// list must look like afterwards. The shim is stated for refusals too, because a refused call must
// not move the list.
struct ShimRow {
    std::vector<CmapCall> before;  // accepted first
    CmapCall call;
    cerrno rc;
    uint16_t shim;       // the list's afterwards
    const char *record;  // the refusal's, or null
};

// on_shim puts the shim id in the top three bits of a handle: on_shim(3, 7) is 6000000000000007
// and on_shim(5, 7) is a000000000000007, as the expected records print them. The first accepted
// operation with shim bits fixes the list's shim. After that a create whose table is elsewhere
// gives kInvalid, while a modify, replace or delete gives kMixed. Those three also need a
// registered shim, so a delete of handle 9, which has shim 0, is refused even on a fresh list.
TEST(PlcOlist, ClassMapOperationsKeepTheListOnOneShim) {
    // Shims 1, 3 and 5 are registered; 4 is not.
    const ShimRow rows[] = {
        {{}, {Op::kCreate, on_shim(3, 7)}, 0, 3, nullptr},
        {{{Op::kCreate, on_shim(3, 7)}}, {Op::kCreate, on_shim(3, 8)}, 0, 3, nullptr},
        {{{Op::kCreate, on_shim(3, 7)}}, {Op::kCreate, on_shim(5, 7)}, kInvalid, 3,
         "PLERROR566: olist[6000000000000007] and input table[a000000000000007] handlenot same"},
        {{{Op::kCreate, on_shim(3, 7)}}, {Op::kCreate, 7}, kInvalid, 3, "PLERROR566"},
        // A table handle without shim bits leaves the list without a shim.
        {{}, {Op::kCreate, 7}, 0, 0, nullptr},
        // A create's table shim is not asked to be registered.
        {{}, {Op::kCreate, on_shim(4, 7)}, 0, 4, nullptr},
        {{}, {Op::kModify, on_shim(5, 9)}, 0, 5, nullptr},
        {{{Op::kCreate, on_shim(3, 7)}}, {Op::kModify, on_shim(3, 9)}, 0, 3, nullptr},
        {{}, {Op::kModify, on_shim(4, 9)}, kInvalid, 0,
         "PLERROR1014: The shim id[4] hdl[8000000000000009] passed is not registered"},
        {{}, {Op::kReplace, on_shim(4, 9)}, kInvalid, 0,
         "PLERROR1015: The shim id[4] handle[8000000000000009] passed is not registered"},
        {{}, {Op::kDelete, 9}, kInvalid, 0, "PLERROR1016: The shim id[0] hdl[9] passed is not registered"},
        // An object of another shim cannot join: the list would go to one of
        // them only.
        {{{Op::kCreate, on_shim(3, 7)}}, {Op::kModify, on_shim(5, 9)}, kMixed, 3,
         "PLERROR1014: mix req to different shims is not allowedolist shim_id[3] pmap shim_id[5]"},
        {{{Op::kModify, on_shim(5, 9)}}, {Op::kReplace, on_shim(3, 9)}, kMixed, 5, "PLERROR1015: mix req"},
        {{{Op::kModify, on_shim(5, 9)}}, {Op::kDelete, on_shim(1, 9)}, kMixed, 5, "PLERROR1016: mix req"},
        {{{Op::kModify, on_shim(5, 9)}}, {Op::kDelete, on_shim(5, 10)}, 0, 5, nullptr},
        {{{Op::kModify, on_shim(5, 9)}}, {Op::kCreate, on_shim(5, 7)}, 0, 5, nullptr},
        {{{Op::kModify, on_shim(5, 9)}}, {Op::kCreate, on_shim(3, 7)}, kInvalid, 5, "PLERROR566"},
    };
    // The body runs in a child process, so the services it starts and the state they build up do
    // not reach the next test. The table above is built in the parent and is read by the child.
    EXPECT_IN_CHILD({
        PlcStarted started;
        for (const ShimRow &r : rows) {
            // A new list for each row, since the shim a list has taken on would otherwise decide
            // the outcome of the next row.
            qel_plc_olist *list = new_list(false);
            // These have to be accepted: if one were refused, the list would lack the shim that
            // the row relies on, and the checks below would test something else.
            for (const CmapCall &c : r.before) ASSERT_EQ(apply(list, c), 0u);
            // Counted after the preparing calls, so the comparison below sees the effect of the
            // tested call alone.
            const uint64_t ops = count_of(list);
            // Created after the preparing calls and anew for each row. Records are counted from
            // this point on, which is why the same code, such as PLERROR1015, can be expected
            // exactly once in more than one row.
            ErrorMark mark;
            EXPECT_EQ(apply(list, r.call), r.rc) << int(r.call.op) << std::hex << " " << r.call.handle;
            // Also checked on refusal: a fresh list that refuses a modify on shim 4 stays at 0,
            // and a list on shim 3 that refuses an object of shim 5 stays at 3.
            EXPECT_EQ(list_shim(list), r.shim) << int(r.call.op) << std::hex << " " << r.call.handle;
            // A refused operation must not stay behind in the list, where it would be sent along
            // with the accepted ones.
            EXPECT_EQ(count_of(list), ops + (r.rc == 0 ? 1 : 0));
            if (r.record != nullptr) { EXPECT_EQ(mark.count(r.record), 1u) << r.record; }
            // Takes the address of the pointer, because a successful delete also sets the caller's
            // pointer to null, as the next check shows.
            EXPECT_EQ(qel_plc_delete_cmap_olist(&list), 0u);
            EXPECT_EQ(list, nullptr);
        }
    });
}

// Argument checks of the class-map operations, then what an accepted operation records, then the
// walk over the list. One list is used throughout, so the counts add up: four creates, four
// replaces and one modify make the nine operations that the walk must find. Refused calls in
// between must not add to them.
TEST(PlcOlist, ClassMapOperationChecks) {
    EXPECT_IN_CHILD({
        PlcStarted started;
        qel_plc_olist *list = new_list(false);
        const uint64_t table = on_shim(3, 1);
        qel_plc_op_cmap *op = reinterpret_cast<qel_plc_op_cmap *>(1);
        struct Row {
            uint32_t cfg_mode;
            const char *name;
            // Zero makes the row the null-argument case. That is the one row for which the output
            // pointer is not checked.
            uint64_t table;
            uint32_t match_oper;
            cerrno rc;
            // Text that must be logged exactly once for the row. The code in it tells which check
            // refused the call, as three of the rows share the status kInvalid.
            const char *record;
        };
        const Row rows[] = {
            {0, "web", 0, 0, kInvalid, "PLERROR110: Null argument"},
            {2, "web", table, 0, kInvalid, "PLERROR207: Invalid cfg mode 2"},
            {1, "web", table, 2, kInvalid, "PLERROR208: Invalid match oper 2"},
            {0, "class-default", table, 0, kNotPermitted, "PLERROR018: Cannot use 'class-default' in cmap create"},
        };
        for (const Row &r : rows) {
            ErrorMark mark;
            // A non-null value that is no real operation, set again for each row. Without it a
            // create that leaves the pointer alone could not be told from one that clears it.
            op = reinterpret_cast<qel_plc_op_cmap *>(1);
            EXPECT_EQ(qel_plc_olist_create_cmap(list, r.cfg_mode, r.name, r.table, r.match_oper, 5, &op), r.rc);
            // A refused create with a table handle must clear the output, so that a caller who
            // overlooks the status does not go on with a stale operation.
            if (r.table != 0) { EXPECT_EQ(op, nullptr); }
            EXPECT_EQ(mark.count(r.record), 1u) << r.record;
        }
        EXPECT_EQ(count_of(list), 0u);

        // A name that only begins like the reserved one is a name; a short
        // one is read up to its terminator only.
        const std::string long_name(40, 'n');
        auto short_name = std::make_unique<char[]>(6);
        std::memcpy(short_name.get(), "class", 6);
        const char *names[] = {"class-default-x", long_name.c_str(), short_name.get(), nullptr};
        for (const char *name : names) {
            // Two of these names test the limits of the copy: 40 letters are longer than the
            // field, and "class" sits in an allocation of exactly 6 bytes, so reading on past its
            // terminator would leave the allocation. The null name is accepted as well and makes a
            // class map without a name.
            ASSERT_EQ(qel_plc_olist_create_cmap(list, 1, name, table, 1, 0x77, &op), 0u);
            const qel_plc_op_cmap_info *info = qel_plc_op_cmap_get_info(op);
            EXPECT_EQ(info->op_type, QEL_PLC_CMAP_OP_CREATE);
            EXPECT_EQ(info->client_value, 0x77u);
            EXPECT_EQ(info->table_handle, table);
            EXPECT_EQ(info->cfg_mode, 1u);
            EXPECT_EQ(info->match_oper, 1u);
            // The fields each of these creates sets. The name flag is added below for the names
            // that are not null, since the flag is what tells a missing name from a given one.
            const uint16_t set = QEL_PLC_CMAP_HAS_CLIENT_VALUE | QEL_PLC_CMAP_HAS_TABLE | QEL_PLC_CMAP_HAS_CFG_MODE |
                                 QEL_PLC_CMAP_HAS_MATCH_OPER;
            EXPECT_EQ(info->flags, set | (name != nullptr ? QEL_PLC_CMAP_HAS_NAME : 0));
            // The field keeps at most 31 characters and a terminator. The 40-letter name comes
            // back as 31 letters; "class-default-x" has 15 and comes back whole.
            if (name != nullptr) { EXPECT_EQ(std::string(info->name), std::string(name).substr(0, 31)); }
        }
        EXPECT_EQ(count_of(list), 4u);

        // The class-default class map is never changed, before anything is
        // made; a replace takes four filters only.
        ErrorMark mark;
        EXPECT_EQ(qel_plc_olist_modify_cmap(list, started.class_default, &op), kNotPermitted);
        EXPECT_EQ(qel_plc_olist_replace_cmap(list, started.class_default, 1, &op), kNotPermitted);
        EXPECT_EQ(qel_plc_olist_delete_cmap(list, started.class_default, &op), kNotPermitted);
        EXPECT_EQ(qel_plc_olist_replace_cmap(list, on_shim(3, 9), 3, &op), kInvalid);
        EXPECT_EQ(mark.count("PLERROR019: Cannot modify class-default cmap"), 1u);
        EXPECT_EQ(mark.count("PLERROR020: Cannot replace class-default cmap"), 1u);
        EXPECT_EQ(mark.count("PLERROR029: Cannot delete class-default cmap"), 1u);
        EXPECT_EQ(mark.count("PLERROR112: Null argument or invalid filter"), 1u);
        EXPECT_EQ(count_of(list), 4u);

        for (uint32_t filter : {1u, 2u, 256u, 512u}) {
            // The accepted filters are 1, 2, 256 and 512; the 3 refused above combines the bits of
            // 1 and 2, so filters cannot be joined in one replace. The four operations stay in the
            // list and bring its count from 4 to 8.
            ASSERT_EQ(qel_plc_olist_replace_cmap(list, on_shim(3, 9), filter, &op), 0u);
            const qel_plc_op_cmap_info *info = qel_plc_op_cmap_get_info(op);
            EXPECT_EQ(info->replace_filter, filter);
            // An exact comparison: a replace sets the handle and the filter, and no flag of a
            // create such as the table or the name.
            EXPECT_EQ(info->flags, QEL_PLC_CMAP_HAS_HANDLE | QEL_PLC_CMAP_HAS_REPLACE_FILTER);
            // A replace's matches are additions, as a create's.
            qel_plc_match *m = nullptr;
            ASSERT_EQ(qel_plc_match_append_dscp(qel_plc_op_cmap_get_match_holder(op), &m), 0u);
            // Operation type 1 is refused for a match of a replace. The same call succeeds further
            // down for a match of a modify, so the answer depends on the operation that owns the
            // match holder.
            EXPECT_EQ(qel_plc_match_set_op_type(m, 1), kNotPermitted);
        }
        ASSERT_EQ(qel_plc_olist_modify_cmap(list, on_shim(3, 9), &op), 0u);
        qel_plc_match *m = nullptr;
        ASSERT_EQ(qel_plc_match_append_dscp(qel_plc_op_cmap_get_match_holder(op), &m), 0u);
        EXPECT_EQ(qel_plc_match_set_op_type(m, 1), 0u);

        // Walks and contexts.
        EXPECT_EQ(qel_plc_olist_cmap_set_ctx(list, 0xc0ffee), 0u);
        uint64_t ctx = 0;
        EXPECT_EQ(qel_plc_olist_cmap_get_ctx(list, &ctx), 0u);
        EXPECT_EQ(ctx, 0xc0ffeeu);
        EXPECT_EQ(qel_plc_op_cmap_set_ctx(op, 9), 0u);
        EXPECT_EQ(qel_plc_op_cmap_get_info(op)->flags & QEL_PLC_CMAP_HAS_USER_CTX, QEL_PLC_CMAP_HAS_USER_CTX);
        size_t walked = 0;
        qel_plc_op_cmap *last = nullptr;
        for (qel_plc_op_cmap *o = qel_plc_olist_cmap_get_next(list, nullptr); o != nullptr;
             o = qel_plc_olist_cmap_get_next(list, o), ++walked)
            last = o;
        EXPECT_EQ(walked, 9u);
        EXPECT_EQ(last, op);

        ErrorMark nulls;
        EXPECT_EQ(qel_plc_olist_attr_init(nullptr), kInvalid);
        EXPECT_EQ(qel_plc_create_cmap_olist(nullptr, &list), kInvalid);
        EXPECT_EQ(qel_plc_delete_cmap_olist(nullptr), kInvalid);
        EXPECT_EQ(qel_plc_olist_get_num_cmap(list, nullptr), kInvalid);
        EXPECT_EQ(qel_plc_olist_cmap_set_ctx(nullptr, 1), kInvalid);
        EXPECT_EQ(qel_plc_olist_cmap_get_ctx(list, nullptr), kInvalid);
        EXPECT_EQ(qel_plc_op_cmap_get_info(nullptr), nullptr);
        EXPECT_EQ(qel_plc_op_cmap_get_match_holder(nullptr), nullptr);
        EXPECT_EQ(qel_plc_op_cmap_set_ctx(nullptr, 1), kInvalid);
        EXPECT_EQ(qel_plc_olist_cmap_get_next(nullptr, nullptr), nullptr);
        for (const char *code : {"PLERROR046", "PLERROR113", "PLERROR170", "PLERROR153", "PLERROR263", "PLERROR267",
                                 "PLERROR147", "PLERROR115", "PLERROR265"})
            EXPECT_EQ(nulls.count(std::string(code) + ": Null argument"), 1u) << code;
        qel_plc_olist_attr bad{};
        qel_plc_olist *other = reinterpret_cast<qel_plc_olist *>(1);
        EXPECT_EQ(qel_plc_create_cmap_olist(&bad, &other), kBadMagic);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(nulls.count("PLERROR101: Invalid magic in olist attr"), 1u);
        EXPECT_EQ(qel_plc_delete_cmap_olist(&list), 0u);
    });
}

// ---- Policy-map operations and their classes ----

enum class PmapOp { kCreate, kModify, kDelete, kActivate, kDeactivate };

// The policy-map counterpart of the helper above. For a create the handle is that of a table, for
// the other four it is that of a policy map. The operation is handed back here, because the
// callers add classes to it or read its info.
cerrno apply(qel_plc_olist *list, PmapOp which, uint64_t handle, qel_plc_op_pmap **op) {
    switch (which) {
    case PmapOp::kCreate: return qel_plc_olist_create_pmap(list, 0, "p", handle, 0, op);
    case PmapOp::kModify: return qel_plc_olist_modify_pmap(list, handle, op);
    case PmapOp::kDelete: return qel_plc_olist_delete_pmap(list, handle, op);
    case PmapOp::kActivate: return qel_plc_olist_activate_pmap(list, handle, op);
    case PmapOp::kDeactivate: return qel_plc_olist_deactivate_pmap(list, handle, op);
    }
    // Reached for a value outside the enum only, and nonzero so that a check for success fails.
    return 1;
}

// The one-shim rule for policy maps. As with class maps, a create on another shim gives kInvalid
// and the other operations give kMixed. Modify, delete, activate and deactivate need a registered
// shim: on_shim(4, 2) is refused on a fresh list and leaves its shim at 0. A create with table
// handle 0 is accepted and leaves the list without a shim.
TEST(PlcOlist, PolicyMapOperationsKeepTheListOnOneShim) {
    struct Row {
        PmapOp first;  // accepted, on shim 3 (0 for none)
        // When false, the first field has no effect and the list is empty at the call under test.
        bool with_first;
        PmapOp call;
        uint64_t handle;
        cerrno rc;
        // The list's shim after the call. For refused calls it is the value from before: 3 when
        // there was a first operation, else 0.
        uint16_t shim;
        const char *record;
    };
    const Row rows[] = {
        {PmapOp::kCreate, false, PmapOp::kCreate, 0, 0, 0, nullptr},
        {PmapOp::kCreate, true, PmapOp::kCreate, on_shim(5, 1), kInvalid, 3, "PLERROR567: olist[6000000000000001]"},
        {PmapOp::kCreate, true, PmapOp::kModify, on_shim(5, 2), kMixed, 3,
         "PLERROR974: mix req to different shims is not allowedolist shim_id[3] pmap shim_id[5]"},
        {PmapOp::kCreate, true, PmapOp::kDelete, on_shim(5, 2), kMixed, 3, "PLERROR975: mix req"},
        {PmapOp::kCreate, true, PmapOp::kDelete, on_shim(3, 2), 0, 3, nullptr},
        {PmapOp::kCreate, false, PmapOp::kModify, on_shim(4, 2), kInvalid, 0,
         "PLERROR1011: The shim id[4] hdl[8000000000000002] passed is not registered"},
        {PmapOp::kCreate, false, PmapOp::kDelete, on_shim(4, 2), kInvalid, 0, "PLERROR1008: The shim id[4]"},
        {PmapOp::kCreate, false, PmapOp::kActivate, on_shim(4, 2), kInvalid, 0, "PLERROR1009: The shim id[4]"},
        {PmapOp::kCreate, false, PmapOp::kDeactivate, on_shim(4, 2), kInvalid, 0, "PLERROR1010: The shim id[4]"},
        // Activate and deactivate are held to the same rule as the others.
        {PmapOp::kCreate, true, PmapOp::kActivate, on_shim(5, 2), kMixed, 3,
         "PLERROR1009: mix req to different shims is not allowedolist shim_id[3] pmap shim_id[5]"},
        {PmapOp::kModify, true, PmapOp::kDeactivate, on_shim(1, 2), kMixed, 3, "PLERROR1010: mix req"},
        {PmapOp::kCreate, false, PmapOp::kActivate, on_shim(5, 2), 0, 5, nullptr},
        {PmapOp::kActivate, true, PmapOp::kDeactivate, on_shim(3, 4), 0, 3, nullptr},
    };
    EXPECT_IN_CHILD({
        PlcStarted started;
        for (const Row &r : rows) {
            // Each row needs a list without a shim; true asks for a policy-map list, which has its
            // own delete function.
            qel_plc_olist *list = new_list(true);
            qel_plc_op_pmap *op = nullptr;
            // After this op points at the first operation. A refused call that leaves it untouched
            // would therefore be noticed by the null check below.
            if (r.with_first) { ASSERT_EQ(apply(list, r.first, on_shim(3, 1), &op), 0u); }
            const uint64_t ops = count_of(list, true);
            ErrorMark mark;
            EXPECT_EQ(apply(list, r.call, r.handle, &op), r.rc) << int(r.call) << std::hex << " " << r.handle;
            EXPECT_EQ(list_shim(list), r.shim) << int(r.call) << std::hex << " " << r.handle;
            EXPECT_EQ(count_of(list, true), ops + (r.rc == 0 ? 1 : 0));
            if (r.rc == 0) {
                // Compares the recorded type with the enumerator's value, so PmapOp has to keep
                // its order: create 0, modify 1, delete 2, activate 3, deactivate 4. The class
                // rule records print the same numbers, for example "pmap op type 2" for a delete.
                EXPECT_EQ(qel_plc_op_pmap_get_info(op)->op_type, uint32_t(r.call));
            } else if (r.call != PmapOp::kDelete) {  // a delete hands out nothing until it succeeds
                // A refused create, modify, activate or deactivate must clear the pointer, even
                // when it held the operation of an earlier call.
                EXPECT_EQ(op, nullptr);
            }
            if (r.record != nullptr) { EXPECT_EQ(mark.count(r.record), 1u) << r.record; }
            EXPECT_EQ(qel_plc_delete_pmap_olist(&list), 0u);
        }
        qel_plc_olist *list = new_list(true);
        qel_plc_op_pmap *op = nullptr;
        ErrorMark mark;
        EXPECT_EQ(qel_plc_olist_create_pmap(list, 2, "p", on_shim(3, 1), 0, &op), kInvalid);
        EXPECT_EQ(mark.count("PLERROR211: Invalid cfg mode 2"), 1u);
        ASSERT_EQ(qel_plc_olist_create_pmap(list, 1, std::string(40, 'q').c_str(), on_shim(3, 1), 0x55, &op), 0u);
        const qel_plc_op_pmap_info *info = qel_plc_op_pmap_get_info(op);
        EXPECT_EQ(std::string(info->name), std::string(31, 'q'));
        EXPECT_EQ(info->flags, QEL_PLC_PMAP_HAS_NAME | QEL_PLC_PMAP_HAS_TABLE | QEL_PLC_PMAP_HAS_CFG_MODE |
                                   QEL_PLC_PMAP_HAS_CLIENT_VALUE);
        EXPECT_EQ(qel_plc_delete_pmap_olist(&list), 0u);
    });
}

// The calls that put a class into a policy-map operation. A table row stores one as an int in its
// prior field, where -1 means none, so the values must not be negative.
enum class ClassCall { kPolicy, kInline, kModify, kReplace, kRemove, kRemoveStat };

// A case of the class rules: a policy-map operation, perhaps a class already in it, the class
// call, and the state of the operation afterwards. Shim and class kind are given for refusals too,
// since some refused calls still change the kind.
struct ClassRow {
    const char *name;
    PmapOp pmap;        // on a handle (or table) of shim 3, or of shim 0 for a table
    uint64_t pmap_arg;  // that handle
    int prior;          // -1 none, else a ClassCall accepted first (policy class of shim 3)
    ClassCall call;
    uint64_t handle;  // a class map's (policy class) or a class's; kDefault: the class-default one
    cerrno rc;
    uint16_t op_shim;  // the policy-map operation's afterwards
    uint32_t kind;     // the operation's class kind afterwards (0xffff: unset)
    const char *record;
};

// The real handle is known only once the services run in the child, while the rows are built
// before that. The test swaps this value for it just before the call, so no row may use 1 as an
// ordinary handle.
constexpr uint64_t kDefault = 1;  // stands for the class-default class map
constexpr uint64_t kDefaultClass = QEL_PLC_CLASS_DEFAULT_HANDLE;

// Makes the class call with arguments that pass the checks not under test: a freshly initialised
// order and replace filter 2. An inline class ignores the handle, as it brings its own matches and
// refers to no class map. The new class is dropped, and the removal with statistics hands none
// out, so the test finds it by walking the operation.
cerrno apply(qel_plc_op_pmap *op, ClassCall call, uint64_t handle) {
    qel_plc_class_order order;
    qel_plc_class_order_init(&order);
    qel_plc_op_class *c = nullptr;
    switch (call) {
    case ClassCall::kPolicy: return qel_plc_op_pmap_add_pclass(op, &order, handle, 0, &c);
    case ClassCall::kInline: return qel_plc_op_pmap_add_iclass(op, 4, 0, &c);
    case ClassCall::kModify: return qel_plc_op_pmap_modify_class(op, handle, &c);
    case ClassCall::kReplace: return qel_plc_op_pmap_replace_class(op, handle, 2, &c);
    case ClassCall::kRemove: return qel_plc_op_pmap_remove_class(op, handle, &c);
    case ClassCall::kRemoveStat: return qel_plc_op_pmap_remove_class_get_stat(op, handle);
    }
    return 1;
}

// Four rules meet here. A class must be on the operation's shim, and the first policy class can
// supply that shim when the table had none. Policy and inline classes cannot be mixed. Modify,
// replace and remove depend on the type of the policy-map operation, with one exception: the
// class-default class may be modified within a create. The class-default class can be neither
// removed nor, within a create, replaced.
TEST(PlcOlist, PolicyMapClassRules) {
    // 6000000000000031 as a number; the class map of shim 5 below is a000000000000051, the handle
    // that the record of a refused remove prints.
    const uint64_t c3 = on_shim(3, 0x31);
    const uint64_t c5 = on_shim(5, 0x51);
    // The same handle marked as that of an inline class. Modify, replace and remove take the kind
    // from the handle, so these rows need no inline class to exist first.
    const uint64_t inline3 = c3 | QEL_PLC_HANDLE_INLINE;
    const int kP = int(ClassCall::kPolicy);
    const int kI = int(ClassCall::kInline);
    // The expected kinds show the order of the checks. A policy class refused for its shim has
    // already set the kind to 0, even with shim 4, which is not registered. An inline class
    // refused because the operation has no shim leaves the kind at 0xffff. Modify, replace and
    // remove leave the kind unset whether they succeed or not.
    const ClassRow rows[] = {
        {"policy class fixes the shim", PmapOp::kCreate, 0, -1, ClassCall::kPolicy, c3, 0, 3, 0, nullptr},
        {"policy class of another shim", PmapOp::kCreate, on_shim(3, 1), -1, ClassCall::kPolicy, c5, kMixed, 3, 0,
         "PLERROR976: mix req to different shims is not allowedpmap shim_id[3] class shim_id[5]"},
        {"policy class of an unregistered shim", PmapOp::kCreate, 0, -1, ClassCall::kPolicy, on_shim(4, 1), kInvalid,
         0, 0, "PLERROR1012: The shim id[4] hdl[8000000000000001] passed is not registered"},
        {"class-default class map", PmapOp::kCreate, on_shim(3, 1), -1, ClassCall::kPolicy, kDefault, kNotPermitted, 3,
         0, "PLERROR031: Cannot use class-default cmap to add class"},
        {"inline after policy", PmapOp::kCreate, on_shim(3, 1), kP, ClassCall::kInline, 0, kNotPermitted, 3, 0,
         "PLERROR177: Mixing inline and policy classes in pmap"},
        {"policy after inline", PmapOp::kCreate, on_shim(3, 1), kI, ClassCall::kPolicy, c3, kNotPermitted, 3, 1,
         "PLERROR041: Mixing policy and inline classes in pmap"},
        {"inline without a shim", PmapOp::kCreate, 0, -1, ClassCall::kInline, 0, kMixed, 0, 0xffff,
         "PLERROR676: shim id not set in pmap"},
        {"inline", PmapOp::kCreate, on_shim(3, 1), -1, ClassCall::kInline, 0, 0, 3, 1, nullptr},
        {"modify in a create", PmapOp::kCreate, on_shim(3, 1), -1, ClassCall::kModify, c3, kNotPermitted, 3, 0xffff,
         "PLERROR197: modify incompatible with pmap op type 0"},
        {"modify class-default in a create", PmapOp::kCreate, on_shim(3, 1), -1, ClassCall::kModify, kDefaultClass, 0,
         3, 0xffff, nullptr},
        {"modify in a modify", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kModify, inline3, 0, 3, 0xffff, nullptr},
        {"modify of another shim", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kModify, c5, kMixed, 3, 0xffff,
         "PLERROR975: mix req to different shims is not allowedpmap shim_id[3] class shim_id[5]"},
        {"replace in a delete", PmapOp::kDelete, on_shim(3, 1), -1, ClassCall::kReplace, c3, kNotPermitted, 3, 0xffff,
         "PLERROR198: replace incompatible with pmap op type 2"},
        {"replace class-default in a create", PmapOp::kCreate, on_shim(3, 1), -1, ClassCall::kReplace, kDefaultClass,
         kNotPermitted, 3, 0xffff, "PLERROR198"},
        {"replace inline", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kReplace, inline3, 0, 3, 0xffff, nullptr},
        {"replace of another shim", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kReplace, c5, kMixed, 3, 0xffff,
         "PLERROR976"},
        {"remove class-default", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kRemove, kDefaultClass, kNotPermitted,
         3, 0xffff, "PLERROR032: Cannot remove class-default class"},
        {"remove in an activate", PmapOp::kActivate, on_shim(3, 1), -1, ClassCall::kRemove, c3, kNotPermitted, 3,
         0xffff, "PLERROR199: remove incompatible with pmap op type 3"},
        {"remove of another shim", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kRemove, c5, kMixed, 3, 0xffff,
         "PLERROR974: mix req to different shims is not allowedpmap shim_id[3] class shim_id[5] handle[a000000000000051]"},
        {"remove inline", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kRemove, inline3, 0, 3, 0xffff, nullptr},
        {"remove with statistics", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kRemoveStat, c3, 0, 3, 0xffff, nullptr},
        {"remove with statistics of another shim", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kRemoveStat, c5,
         kMixed, 3, 0xffff, "PLERROR977"},
        {"remove class-default with statistics", PmapOp::kModify, on_shim(3, 1), -1, ClassCall::kRemoveStat,
         kDefaultClass, kNotPermitted, 3, 0xffff, "PLERROR264: Cannot remove class-default class"},
    };
    EXPECT_IN_CHILD({
        PlcStarted started;
        for (const ClassRow &r : rows) {
            qel_plc_olist *list = new_list(true);
            qel_plc_op_pmap *op = nullptr;
            // The operation itself must be accepted, since the row is about the class call that
            // follows. With pmap_arg 0 the operation starts without a shim.
            ASSERT_EQ(apply(list, r.pmap, r.pmap_arg, &op), 0u) << r.name;
            // The earlier class is on shim 3, like the operation in the rows that use it, so it
            // fixes the class kind without a shim conflict.
            if (r.prior >= 0) { ASSERT_EQ(apply(op, ClassCall(r.prior), c3), 0u) << r.name; }
            uint64_t before = 0;
            ASSERT_EQ(qel_plc_op_pmap_get_num_class(op, &before), 0u);
            // Replaces the placeholder by the running service's handle. The class-default class
            // handle is a constant and passes through unchanged.
            const uint64_t handle = r.handle == kDefault ? started.class_default : r.handle;
            ErrorMark mark;
            EXPECT_EQ(apply(op, r.call, handle), r.rc) << r.name;
            uint64_t after = 0;
            ASSERT_EQ(qel_plc_op_pmap_get_num_class(op, &after), 0u);
            // Removals count as well: removing a class adds an entry that asks the shim for the
            // removal, so a successful remove raises the number by one.
            EXPECT_EQ(after, before + (r.rc == 0 ? 1 : 0)) << r.name;
            EXPECT_EQ(op->shim_id, r.op_shim) << r.name;
            // Checked for refusals too, because the kind decides which classes the operation takes
            // next. Once it is 0, an inline class is refused with kNotPermitted.
            EXPECT_EQ(op->class_kind, r.kind) << r.name;
            if (r.rc == 0) {
                qel_plc_op_class *last = nullptr;
                // Walks to the end because a new class goes last, and the helper gives no pointer
                // to it.
                for (qel_plc_op_class *c = qel_plc_op_class_get_next(op, nullptr); c != nullptr;
                     c = qel_plc_op_class_get_next(op, c))
                    last = c;
                const qel_plc_op_class_info *info = qel_plc_op_class_get_info(last);
                // An added class is of the operation's kind; any other takes
                // the kind of its handle.
                const bool add = r.call == ClassCall::kPolicy || r.call == ClassCall::kInline;
                // Bit 60 of a handle, just below the three shim bits, gives the kind. For
                // 6000000000000031 the shift leaves 6, whose lowest bit is 0: a policy class. The
                // inline form of the handle has that bit set and gives 1. The operation's own kind
                // cannot be used here, as it is still 0xffff for a modify, replace or remove.
                EXPECT_EQ(info->class_kind, add ? r.kind : uint32_t(handle >> 60 & 1)) << r.name;
                if (r.call == ClassCall::kRemoveStat) {
                    // This removal has room for the statistics in the operation, and the flag
                    // tells the reader of the info that the pointer may be used.
                    EXPECT_NE(info->stats, nullptr);
                    EXPECT_TRUE(info->flags & QEL_PLC_CLASS_HAS_STATS);
                }
            }
            if (r.record != nullptr) { EXPECT_EQ(mark.count(r.record), 1u) << r.name << ": " << r.record; }
            EXPECT_EQ(qel_plc_delete_pmap_olist(&list), 0u);
        }

        // A policy class refused for its class map still fixes the kind.
        qel_plc_olist *list = new_list(true);
        qel_plc_op_pmap *op = nullptr;
        ASSERT_EQ(qel_plc_olist_create_pmap(list, 0, "p", on_shim(3, 1), 0, &op), 0u);
        EXPECT_EQ(apply(op, ClassCall::kPolicy, started.class_default), kNotPermitted);
        EXPECT_EQ(apply(op, ClassCall::kInline, 0), kNotPermitted);
        // What a policy class records.
        qel_plc_class_order order;
        ASSERT_EQ(qel_plc_class_order_init(&order), 0u);
        order.position = QEL_PLC_CLASS_ORDER_BEFORE;
        qel_plc_op_class *c = nullptr;
        ErrorMark mark;
        EXPECT_EQ(qel_plc_op_pmap_add_pclass(op, &order, c3, 0, &c), kInvalid);
        EXPECT_EQ(mark.count("PLERROR118: Invalid class handle in before position"), 1u);
        order.position = 1;
        ASSERT_EQ(qel_plc_op_pmap_add_pclass(op, &order, c3, 0x99, &c), 0u);
        const qel_plc_op_class_info *info = qel_plc_op_class_get_info(c);
        EXPECT_EQ(info->cmap_handle, c3);
        EXPECT_EQ(info->client_value, 0x99u);
        EXPECT_EQ(info->flags, QEL_PLC_CLASS_HAS_CFG_MODE | QEL_PLC_CLASS_HAS_ORDER | QEL_PLC_CLASS_HAS_CLIENT_VALUE |
                                   QEL_PLC_CLASS_HAS_CMAP);
        EXPECT_EQ(qel_plc_op_class_get_match_holder(c), nullptr);
        qel_plc_class_order raw{};
        EXPECT_EQ(qel_plc_op_pmap_add_pclass(op, &raw, c3, 0, &c), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR184: Order is not properly initialized"), 1u);
        EXPECT_EQ(qel_plc_op_pmap_replace_class(op, c3, 3, &c), kInvalid);
        EXPECT_EQ(mark.count("PLERROR146: Null argument or invalid filter"), 1u);
        EXPECT_EQ(qel_plc_delete_pmap_olist(&list), 0u);
    });
}

// ---- Set requests ----

struct Sent {
    qel_plc_olist *list = nullptr;
    qel_async_handle handle{};
};

// A class-map list for shim: two creates with two matches each, and a
// modify of a class map of that shim.
qel_plc_olist *cmap_list(uint32_t shim) {
    // Gives seven statuses in walk order: a create and its two matches, the same again, and a
    // modify without matches. The checks use EXPECT because the function returns a value. The
    // caller owns the list and has to delete it.
    qel_plc_olist *list = new_list(false);
    for (const char *name : {"web", "mail"}) {
        qel_plc_op_cmap *op = nullptr;
        // The table handle carries the shim, so the first create already ties the list to it, and
        // the operations after it must be on the same shim.
        EXPECT_EQ(qel_plc_olist_create_cmap(list, 0, name, on_shim(shim, 1), 0, 0, &op), 0u);
        qel_plc_match *m = nullptr;
        EXPECT_EQ(qel_plc_match_append_dscp(qel_plc_op_cmap_get_match_holder(op), &m), 0u);
        EXPECT_EQ(qel_plc_match_append_l2cos(qel_plc_op_cmap_get_match_holder(op), &m), 0u);
    }
    qel_plc_op_cmap *op = nullptr;
    // No create has handed out this handle. The modify is accepted because its shim is registered
    // and is the list's own.
    EXPECT_EQ(qel_plc_olist_modify_cmap(list, on_shim(shim, 0x99), &op), 0u);
    return list;
}

// A policy-map list for shim: a create with a target and a policy class
// with an action.
qel_plc_olist *pmap_list(uint32_t shim, uint64_t cmap) {
    // The class map must be on the same shim as the policy map, or adding the class is refused and
    // no class is there to take the action. The result has four statuses in walk order: policy
    // map, target, class, action. The caller deletes the list.
    qel_plc_olist *list = new_list(true);
    qel_plc_op_pmap *op = nullptr;
    EXPECT_EQ(qel_plc_olist_create_pmap(list, 0, "qos", on_shim(shim, 1), 0, &op), 0u);
    qel_plc_target *t = nullptr;
    EXPECT_EQ(qel_plc_target_append_if(qel_plc_op_pmap_get_target_holder(op), &t), 0u);
    qel_plc_class_order order;
    qel_plc_class_order_init(&order);
    qel_plc_op_class *c = nullptr;
    EXPECT_EQ(qel_plc_op_pmap_add_pclass(op, &order, cmap, 0, &c), 0u);
    qel_plc_action *a = nullptr;
    EXPECT_EQ(qel_plc_action_append_drop(qel_plc_op_class_get_action_holder(c), &a), 0u);
    return list;
}

// Every operation's, class's and element's status.
std::vector<uint32_t> statuses(qel_plc_olist *list, bool pmap) {
    // Flattens the list in a fixed order, so that one comparison covers both the values and where
    // they landed. A class map is followed by its matches; a policy map by its targets and then
    // its classes, each class followed by its actions.
    std::vector<uint32_t> s;
    auto matches = [&](qel_plc_match_holder *h) {
        for (qel_plc_match *m = qel_plc_match_get_next(h, nullptr); m != nullptr; m = qel_plc_match_get_next(h, m))
            s.push_back(qel_plc_op_match_get_info(m)->status);
    };
    if (!pmap) {
        for (qel_plc_op_cmap *op = qel_plc_olist_cmap_get_next(list, nullptr); op != nullptr;
             op = qel_plc_olist_cmap_get_next(list, op)) {
            s.push_back(qel_plc_op_cmap_get_info(op)->status);
            matches(qel_plc_op_cmap_get_match_holder(op));
        }
        return s;
    }
    for (qel_plc_op_pmap *op = qel_plc_olist_pmap_get_next(list, nullptr); op != nullptr;
         op = qel_plc_olist_pmap_get_next(list, op)) {
        s.push_back(qel_plc_op_pmap_get_info(op)->status);
        qel_plc_target_holder *th = qel_plc_op_pmap_get_target_holder(op);
        // A target's info is the status itself, so the pointer is read directly, unlike the infos
        // of the other elements, which have a status field.
        for (qel_plc_target *t = qel_plc_target_get_next(th, nullptr); t != nullptr; t = qel_plc_target_get_next(th, t))
            s.push_back(*qel_plc_op_target_get_info(t));
        for (qel_plc_op_class *c = qel_plc_op_class_get_next(op, nullptr); c != nullptr;
             c = qel_plc_op_class_get_next(op, c)) {
            s.push_back(qel_plc_op_class_get_info(c)->status);
            qel_plc_action_holder *ah = qel_plc_op_class_get_action_holder(c);
            for (qel_plc_action *a = qel_plc_action_get_next(ah, nullptr); a != nullptr;
                 a = qel_plc_action_get_next(ah, a))
                s.push_back(qel_plc_op_action_get_info(a)->status);
        }
    }
    return s;
}

// A handle counts as known while the service can turn it into a key. The tests use this to tell
// handles made by the service from a shim's own, and to see when deleting a list has removed a
// handle.
bool cmap_known(uint64_t h) {
    qel_plc_key key;
    return qel_plc_shim_cmap_handle_to_key(h, &key) == 0;
}
bool pmap_known(uint64_t h) {
    qel_plc_key key;
    return qel_plc_shim_pmap_handle_to_key(h, &key) == 0;
}
// Classes have their own lookup, so a test can see a class go while its policy map stays, and the
// other way round.
bool class_known(uint64_t h) {
    qel_plc_key key;
    return qel_plc_shim_class_handle_to_key(h, &key) == 0;
}

// How the shim answers: by a sync or an async slot, and with handles made by the service or by the
// shim itself. The name becomes part of the gtest name and may hold letters, digits and
// underscores.
struct SetRow {
    const char *name;
    Slot slot;
    bool own_handles;
};

class SetRequests : public ::testing::TestWithParam<SetRow> {};

// Sends a class-map list and then a policy-map list to shim 2 within one run of the services. The
// script answers operations and classes with 7, matches, targets and actions with 9, and the whole
// request with 3. As the three differ, a status that lands in the wrong place is noticed.
TEST_P(SetRequests, StatusesAndHandlesLandInTheList) {
    const SetRow r = GetParam();
    EXPECT_IN_CHILD({
        PolicyScript script;
        script.cmap_set = r.slot;
        script.pmap_set = r.slot;
        script.set = {7, 9, 3, r.own_handles, false};
        PlcStarted started({{2, script}});
        for (const bool pmap : {false, true}) {
            // The class map handle 0x77 was not made by the service; it has the right shim, which
            // is enough for the class to be added. The list is built anew in each pass because its
            // statuses and handles are filled in by the set.
            qel_plc_olist *list = pmap ? pmap_list(2, on_shim(2, 0x77)) : cmap_list(2);
            EXPECT_EQ(qel_plc_olist_cmap_set_ctx(list, 0xabc), 0u);
            Heard heard;
            // The request refers to heard, which is declared first and lives until the end of the
            // pass, so the completion has somewhere to go.
            const qel_async_req req = request_for(&heard);
            qel_async_handle h{};
            ASSERT_EQ(pmap ? qel_plc_olist_pmap_set_async(started.client, list, &req, &h)
                           : qel_plc_olist_cmap_set_async(started.client, list, &req, &h),
                      0u);
            EXPECT_EQ(h.opcode, pmap ? QEL_PLC_OPCODE_PMAP_SET : QEL_PLC_OPCODE_CMAP_SET);
            // Waits for the completion in the sync cases as well, so one test body serves both
            // slots. Fetching the result earlier could give QEL_ASYNC_PENDING.
            ASSERT_TRUE(heard.wait_for(1));
            // One "c" and nothing else: the request is completed exactly once.
            EXPECT_EQ(heard.kinds(), "c");
            qel_plc_olist_result result{};
            ASSERT_EQ(pmap ? qel_plc_olist_pmap_get_result(&h, &result) : qel_plc_olist_cmap_get_result(&h, &result),
                      0u);
            EXPECT_EQ(result.status, 3u);
            // The same list comes back, not a copy, so the statuses and handles below are read
            // from the list the caller built.
            EXPECT_EQ(result.list, list);
            // A result is fetched once.
            EXPECT_NE(pmap ? qel_plc_olist_pmap_get_result(&h, &result) : qel_plc_olist_cmap_get_result(&h, &result),
                      0u);

            // Read in the order of the walk. For the policy map: operation 7, target 9, class 7,
            // action 9. For the class maps: 7, 9, 9 for each of the two creates, then 7 for the
            // modify, which has no matches.
            const std::vector<uint32_t> expected =
                pmap ? std::vector<uint32_t>{7, 9, 7, 9} : std::vector<uint32_t>{7, 9, 9, 7, 9, 9, 7};
            EXPECT_EQ(statuses(list, pmap), expected) << (pmap ? "pmap" : "cmap");
            std::vector<uint64_t> handles;
            if (pmap) {
                qel_plc_op_pmap *op = qel_plc_olist_pmap_get_next(list, nullptr);
                handles.push_back(qel_plc_op_pmap_get_info(op)->pmap_handle);
                handles.push_back(qel_plc_op_class_get_info(qel_plc_op_class_get_next(op, nullptr))->class_handle);
            } else {
                // The modify is passed over below, because it refers to a class map that has its
                // handle already. The two creates give the two handles expected.
                for (qel_plc_op_cmap *op = qel_plc_olist_cmap_get_next(list, nullptr); op != nullptr;
                     op = qel_plc_olist_cmap_get_next(list, op))
                    if (qel_plc_op_cmap_get_info(op)->op_type == QEL_PLC_CMAP_OP_CREATE)
                        handles.push_back(qel_plc_op_cmap_get_info(op)->cmap_handle);
            }
            EXPECT_EQ(handles.size(), 2u);
            std::vector<uint64_t> made = policy().made_handles(2);
            // The shim's record grows over both passes. After the class maps it holds two handles,
            // after the policy map four, and cutting the front leaves the two of this pass. The
            // comparison then also checks their order.
            made.erase(made.begin(), made.end() - long(handles.size()));
            EXPECT_EQ(handles, made);
            // Handles the service made have keys; a shim's own have none.
            for (uint64_t handle : handles) { EXPECT_EQ(QEL_PLC_HANDLE_SHIM(handle), 2u) << std::hex << handle; }
            if (pmap) {
                // With own_handles the shim invents the handle and the service has no key for it;
                // otherwise the service made it and the lookup must succeed.
                EXPECT_EQ(pmap_known(handles[0]), !r.own_handles);
                EXPECT_EQ(class_known(handles[1]), !r.own_handles);
            } else {
                EXPECT_EQ(cmap_known(handles[0]) && cmap_known(handles[1]), !r.own_handles);
            }
            // This is the shim id that the set was given, not a number of calls, so it is 2 after
            // the first pass as well as after the second.
            EXPECT_EQ(policy().counts(2).set_shim.load(), 2u);
            EXPECT_EQ(pmap ? qel_plc_delete_pmap_olist(&list) : qel_plc_delete_cmap_olist(&list), 0u);
        }
        EXPECT_EQ(policy().counts(2).sets.load(), 2u);
    });
}

// Both slots are combined with both sources of handles. The last argument names each case after
// its row, so a failure reads as sync or async_own_handles and not as an index.
INSTANTIATE_TEST_SUITE_P(PlcOlist, SetRequests,
                         ::testing::Values(SetRow{"sync", Slot::kSync, false}, SetRow{"async", Slot::kAsync, false},
                                           SetRow{"sync_own_handles", Slot::kSync, true},
                                           SetRow{"async_own_handles", Slot::kAsync, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each refusal must leave the list with the caller, who deletes it or sends it again, and must
// give back the operation it took. Two refusals are about the shim: table handle 5 has no shim
// bits, so the list was never tied to a shim, and the client is not bound to shim 4. The others
// are a request that was not initialised, an unknown client and null arguments. At the end no
// operation is in use and shim 3 has seen no set.
TEST(PlcOlist, SetRefusalsLeaveNothingBehind) {
    // The count of operations in use has to settle at 0 first, or an operation left from starting
    // up would be mistaken for one that a refused set kept. The shim calls at the end are made
    // outside a set: the iterator contexts are null there, and setting a status on a null element
    // gives kInvalid.
    EXPECT_IN_CHILD({
        PlcStarted started;
        // The bind's operation may still be on its way out.
        ASSERT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        const uint32_t in_use = 0;
        const qel_async_req req = request_for();
        qel_async_handle h{};
        qel_plc_olist *list = new_list(false);
        qel_plc_op_cmap *op = nullptr;
        ErrorMark mark;
        // A list without a shim, and one of a shim the client is not bound to.
        ASSERT_EQ(qel_plc_olist_create_cmap(list, 0, "x", 0x5, 0, 0, &op), 0u);
        EXPECT_EQ(qel_plc_olist_cmap_set_async(started.client, list, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLCERROR432: shim id not set for operation handle[5]"), 1u);
        EXPECT_EQ(qel_plc_delete_cmap_olist(&list), 0u);
        list = new_list(false);
        ASSERT_EQ(qel_plc_olist_create_cmap(list, 0, "x", on_shim(4, 5), 0, 0, &op), 0u);
        EXPECT_EQ(qel_plc_olist_cmap_set_async(started.client, list, &req, &h), kInvalid);
        EXPECT_EQ(qel_plc_delete_cmap_olist(&list), 0u);

        list = cmap_list(3);
        qel_async_req bad{};
        EXPECT_EQ(qel_plc_olist_cmap_set_async(started.client, list, &bad, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR030: Invalid magic in async_req"), 1u);
        EXPECT_NE(qel_plc_olist_cmap_set_async(0x1234, list, &req, &h), 0u);
        EXPECT_EQ(mark.count("PLERROR117: Failed to retain client handle"), 1u);
        EXPECT_EQ(qel_plc_olist_cmap_set_async(started.client, list, nullptr, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR116: Null argument"), 1u);
        EXPECT_EQ(qel_plc_delete_cmap_olist(&list), 0u);

        list = new_list(true);
        qel_plc_op_pmap *pop = nullptr;
        ASSERT_EQ(qel_plc_olist_create_pmap(list, 0, "p", 0, 0, &pop), 0u);
        EXPECT_EQ(qel_plc_olist_pmap_set_async(started.client, list, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLCERROR433: shim id not set for operation handle[0]"), 1u);
        EXPECT_EQ(qel_plc_olist_pmap_set_async(started.client, list, &bad, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR035: Invalid magic in async_req"), 1u);
        EXPECT_EQ(qel_plc_olist_pmap_set_async(started.client, nullptr, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR185: Null argument"), 1u);
        EXPECT_NE(qel_plc_olist_pmap_set_async(0x1234, list, &req, &h), 0u);
        EXPECT_EQ(mark.count("PLERROR152: Failed to retain client handle"), 1u);
        EXPECT_EQ(qel_plc_delete_pmap_olist(&list), 0u);
        EXPECT_EQ(ops_in_use(), in_use);
        EXPECT_EQ(policy().counts(3).sets.load(), 0u);

        EXPECT_EQ(qel_plc_shim_get_cmap_itr_ctx(), nullptr);
        EXPECT_EQ(qel_plc_shim_get_pmap_itr_ctx(), nullptr);
        EXPECT_EQ(qel_plc_shim_op_cmap_set_status(nullptr, 0), kInvalid);
        EXPECT_EQ(qel_plc_shim_op_pmap_set_status(nullptr, 0), kInvalid);
        EXPECT_EQ(qel_plc_shim_op_class_set_status(nullptr, 0), kInvalid);
        EXPECT_EQ(qel_plc_shim_match_set_status(nullptr, 0), kInvalid);
        EXPECT_EQ(qel_plc_shim_action_set_status(nullptr, 0), kInvalid);
        EXPECT_EQ(qel_plc_shim_target_set_status(nullptr, 0), kInvalid);
    });
}

// The shim holds the set, so the request is known to be unfinished when the first fetch is made.
// That fetch gives QEL_ASYNC_PENDING, and a policy-map fetch with the class-map handle gives an
// error of its own. Neither uses the result up, despite the "Operation discarded" records: after
// the release the right fetch still returns status 4 and the list. The next fetch fails, and no
// longer with the pending status, so a caller polling for the result would stop.
TEST(PlcOlist, ResultsAreFetchedOnceAfterTheCompletion) {
    EXPECT_IN_CHILD({
        PolicyScript held;
        held.cmap_set = Slot::kAsync;
        held.set.hold = true;
        held.set.overall = 4;
        PlcStarted started({{3, held}});
        qel_plc_olist *list = cmap_list(3);
        const qel_async_req req = request_for();
        qel_async_handle h{};
        ASSERT_EQ(qel_plc_olist_cmap_set_async(started.client, list, &req, &h), 0u);
        ASSERT_TRUE(test::eventually([] { return policy().held_sets(3) == 1; }));
        qel_plc_olist_result result{};
        ErrorMark mark;
        EXPECT_EQ(qel_plc_olist_cmap_get_result(&h, &result), QEL_ASYNC_PENDING);
        EXPECT_EQ(mark.count("PLERROR039"), 1u);
        EXPECT_EQ(mark.count("PLERROR120: Operation discarded"), 1u);
        EXPECT_EQ(qel_plc_olist_pmap_get_result(&h, &result), 0xa000002au);
        EXPECT_EQ(mark.count("PLERROR038"), 1u);
        EXPECT_EQ(mark.count("PLERROR187: Operation discarded"), 1u);
        EXPECT_EQ(qel_plc_olist_pmap_get_result(nullptr, &result), kInvalid);
        EXPECT_EQ(mark.count("PLERROR052: Null argument"), 1u);
        EXPECT_EQ(qel_plc_olist_cmap_get_result(&h, nullptr), kInvalid);

        policy().release_sets(3);
        ASSERT_EQ(qel_async_wait(&h), 0u);
        ASSERT_EQ(qel_plc_olist_cmap_get_result(&h, &result), 0u);
        EXPECT_EQ(result.status, 4u);
        EXPECT_EQ(result.list, list);
        const cerrno again = qel_plc_olist_cmap_get_result(&h, &result);
        EXPECT_NE(again, 0u);
        EXPECT_NE(again, QEL_ASYNC_PENDING);
        EXPECT_EQ(mark.count("PLERROR037"), 1u);
        // The provide came once (the shim records it after the completion).
        policy().quiesce();
        EXPECT_EQ(policy().set_results(3), std::vector<cerrno>{0});
        EXPECT_EQ(qel_plc_delete_cmap_olist(&list), 0u);
    });
}

// Sends list and waits for its result; the overall status.
uint32_t send(uint32_t client, qel_plc_olist *list, bool pmap) {
    // No listener is passed, as the wait below goes by the handle. The list stays with the caller,
    // who reads it and deletes it afterwards.
    const qel_async_req req = request_for();
    qel_async_handle h{};
    EXPECT_EQ(pmap ? qel_plc_olist_pmap_set_async(client, list, &req, &h)
                   : qel_plc_olist_cmap_set_async(client, list, &req, &h),
              0u);
    // Must come before the fetch, which would otherwise answer that the request is pending.
    EXPECT_EQ(qel_async_wait(&h), 0u);
    qel_plc_olist_result result{};
    EXPECT_EQ(pmap ? qel_plc_olist_pmap_get_result(&h, &result) : qel_plc_olist_cmap_get_result(&h, &result), 0u);
    // The status of the request as a whole. It can be 0 although the shim refused an operation in
    // the list, so callers who care about one operation have to look at its own status. Should the
    // fetch fail, this is the 0 it was initialised with, but the EXPECT above has then failed the
    // test already.
    return result.status;
}

// A handle is removed when the list with its delete operation is deleted, provided that the list
// was sent and the shim gave the operation status 0. Deleting the list of the creates leaves their
// handles alone. In the refused case the operation has status 5 while the request as a whole
// returns 0, so the operation's own status is what counts. For policy maps, removing a class takes
// the class handle and leaves the map's; the map goes with a later delete operation.
TEST(PlcOlist, DeletingAListRemovesWhatTheShimDeleted) {
    EXPECT_IN_CHILD({
        PlcStarted started({{2, PolicyScript{}}});
        // Two class maps made through a set.
        qel_plc_olist *made = cmap_list(2);
        ASSERT_EQ(send(started.client, made, false), 0u);
        std::vector<uint64_t> cmaps;
        for (qel_plc_op_cmap *op = qel_plc_olist_cmap_get_next(made, nullptr); op != nullptr;
             op = qel_plc_olist_cmap_get_next(made, op))
            if (qel_plc_op_cmap_get_info(op)->op_type == QEL_PLC_CMAP_OP_CREATE)
                cmaps.push_back(qel_plc_op_cmap_get_info(op)->cmap_handle);
        ASSERT_EQ(cmaps.size(), 2u);
        EXPECT_EQ(qel_plc_delete_cmap_olist(&made), 0u);
        EXPECT_TRUE(cmap_known(cmaps[0]) && cmap_known(cmaps[1]));

        // A delete never sent keeps the handle; one the shim refused too.
        qel_plc_olist *unsent = new_list(false);
        qel_plc_op_cmap *op = nullptr;
        ASSERT_EQ(qel_plc_olist_delete_cmap(unsent, cmaps[0], &op), 0u);
        EXPECT_EQ(qel_plc_delete_cmap_olist(&unsent), 0u);
        EXPECT_TRUE(cmap_known(cmaps[0]));
        PolicyScript refusing;
        refusing.set.op_status = 5;
        policy().set_script(2, refusing);
        qel_plc_olist *refused = new_list(false);
        ASSERT_EQ(qel_plc_olist_delete_cmap(refused, cmaps[0], &op), 0u);
        ASSERT_EQ(send(started.client, refused, false), 0u);
        EXPECT_EQ(qel_plc_delete_cmap_olist(&refused), 0u);
        EXPECT_TRUE(cmap_known(cmaps[0]));
        // A delete the shim answered with 0 removes it.
        policy().set_script(2, {});
        qel_plc_olist *deleted = new_list(false);
        ASSERT_EQ(qel_plc_olist_delete_cmap(deleted, cmaps[0], &op), 0u);
        ASSERT_EQ(send(started.client, deleted, false), 0u);
        EXPECT_TRUE(cmap_known(cmaps[0]));  // until the list goes
        EXPECT_EQ(qel_plc_delete_cmap_olist(&deleted), 0u);
        EXPECT_FALSE(cmap_known(cmaps[0]));
        EXPECT_TRUE(cmap_known(cmaps[1]));

        // Policy maps: a class removed and a map deleted with status 0.
        qel_plc_olist *pmaps = pmap_list(2, cmaps[1]);
        ASSERT_EQ(send(started.client, pmaps, true), 0u);
        qel_plc_op_pmap *created = qel_plc_olist_pmap_get_next(pmaps, nullptr);
        const uint64_t pmap = qel_plc_op_pmap_get_info(created)->pmap_handle;
        const uint64_t klass = qel_plc_op_class_get_info(qel_plc_op_class_get_next(created, nullptr))->class_handle;
        EXPECT_EQ(qel_plc_delete_pmap_olist(&pmaps), 0u);
        EXPECT_TRUE(pmap_known(pmap) && class_known(klass));

        qel_plc_olist *removal = new_list(true);
        qel_plc_op_pmap *pop = nullptr;
        ASSERT_EQ(qel_plc_olist_modify_pmap(removal, pmap, &pop), 0u);
        ASSERT_EQ(qel_plc_op_pmap_remove_class_get_stat(pop, klass), 0u);
        ASSERT_EQ(send(started.client, removal, true), 0u);
        EXPECT_EQ(qel_plc_delete_pmap_olist(&removal), 0u);
        EXPECT_FALSE(class_known(klass));
        EXPECT_TRUE(pmap_known(pmap));

        qel_plc_olist *deletion = new_list(true);
        ASSERT_EQ(qel_plc_olist_delete_pmap(deletion, pmap, &pop), 0u);
        ASSERT_EQ(send(started.client, deletion, true), 0u);
        EXPECT_EQ(qel_plc_delete_pmap_olist(&deletion), 0u);
        EXPECT_FALSE(pmap_known(pmap));
    });
}

// A policy map's classes go with the map: once it is deleted no modify of
// it can remove them, so they would hold their class handles for ever.
TEST(PlcOlist, DeletingAPolicyMapRemovesItsClasses) {
    // Two maps with one class each, so the test sees that deleting the first map takes its own
    // class and leaves the second map's. The delete operation names no class, so the service has
    // to find the map's classes itself. The refused attempt comes first and must remove neither
    // the map nor its class.
    EXPECT_IN_CHILD({
        PlcStarted started({{2, PolicyScript{}}});
        qel_plc_olist *made = cmap_list(2);
        ASSERT_EQ(send(started.client, made, false), 0u);
        const uint64_t cmap = qel_plc_op_cmap_get_info(qel_plc_olist_cmap_get_next(made, nullptr))->cmap_handle;
        EXPECT_EQ(qel_plc_delete_cmap_olist(&made), 0u);
        // Two maps of one class each.
        std::vector<std::pair<uint64_t, uint64_t>> maps;
        for (int i = 0; i < 2; ++i) {
            qel_plc_olist *pmaps = pmap_list(2, cmap);
            ASSERT_EQ(send(started.client, pmaps, true), 0u);
            qel_plc_op_pmap *created = qel_plc_olist_pmap_get_next(pmaps, nullptr);
            // Both handles are copied out before the list is deleted, because the operation and
            // its class belong to the list.
            maps.emplace_back(qel_plc_op_pmap_get_info(created)->pmap_handle,
                              qel_plc_op_class_get_info(qel_plc_op_class_get_next(created, nullptr))->class_handle);
            EXPECT_EQ(qel_plc_delete_pmap_olist(&pmaps), 0u);
        }
        const auto delete_map = [&](uint64_t pmap) {
            // One complete round: build a list with a single delete, send it, delete the list. A
            // failed ASSERT in here leaves the lambda only, and the test goes on with the checks
            // after the call.
            qel_plc_olist *deletion = new_list(true);
            qel_plc_op_pmap *pop = nullptr;
            ASSERT_EQ(qel_plc_olist_delete_pmap(deletion, pmap, &pop), 0u);
            // Also 0 when the shim refuses the operation with status 5, since the script leaves
            // the overall status at its default.
            ASSERT_EQ(send(started.client, deletion, true), 0u);
            // The handles go at this point and not when the shim answers, so the checks that
            // follow the call depend on the list having been deleted.
            EXPECT_EQ(qel_plc_delete_pmap_olist(&deletion), 0u);
        };
        // Refused by the shim: the map and its class stay.
        PolicyScript refusing;
        refusing.set.op_status = 5;
        policy().set_script(2, refusing);
        delete_map(maps[0].first);
        EXPECT_TRUE(pmap_known(maps[0].first) && class_known(maps[0].second));
        policy().set_script(2, {});
        delete_map(maps[0].first);
        EXPECT_FALSE(pmap_known(maps[0].first));
        EXPECT_FALSE(class_known(maps[0].second));
        EXPECT_TRUE(pmap_known(maps[1].first) && class_known(maps[1].second));
    });
}

// The client goes and deletes its list while its shim holds the set: the
// shim still reads the list, writes into it and makes handles through the
// client's binding; the list goes with the set's end.
TEST(PlcOlist, AHeldSetOutlivesItsClientAndItsList) {
    // The services are started by hand because the client has to be unbound in the middle of the
    // test. Waiting for two held sets makes sure that the shim has both lists before they are
    // deleted and the client goes. After the release four handles must have been made: two class
    // maps, a policy map and a class. The five operations seen match three class-map operations,
    // one policy-map operation and its class. The count of operations in use returning to 0 shows
    // that the ended sets kept nothing.
    EXPECT_IN_CHILD({
        PolicyScript held;
        held.cmap_set = Slot::kAsync;
        held.pmap_set = Slot::kAsync;
        held.set.hold = true;
        ASSERT_EQ(policy().add(4, held), 0u);
        ASSERT_EQ(start_services(), 0u);
        ASSERT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        const uint32_t in_use = 0;
        uint32_t client = bound_client(QEL_PLC_CLIENT_TEST, 7);
        const qel_async_req req = request_for();
        qel_async_handle hc{};
        qel_async_handle hp{};
        qel_plc_olist *cl = cmap_list(4);
        qel_plc_olist *pl = pmap_list(4, on_shim(4, 0x44));
        ASSERT_EQ(qel_plc_olist_cmap_set_async(client, cl, &req, &hc), 0u);
        ASSERT_EQ(qel_plc_olist_pmap_set_async(client, pl, &req, &hp), 0u);
        ASSERT_TRUE(test::eventually([] { return policy().held_sets(4) == 2; }));
        EXPECT_EQ(qel_plc_delete_cmap_olist(&cl), 0u);
        EXPECT_EQ(qel_plc_delete_pmap_olist(&pl), 0u);
        unbind(client);

        const size_t before = policy().made_handles(4).size();
        policy().release_sets(4);
        policy().quiesce();
        EXPECT_EQ(policy().set_results(4).size(), 2u);
        EXPECT_EQ(policy().made_handles(4).size(), before + 4);  // two class maps, a policy map, a class
        EXPECT_EQ(policy().counts(4).set_ops.load(), 5u);
        ASSERT_TRUE(test::eventually([&] { return ops_in_use() == in_use; }));
        stop_services();
    });
}

}  // namespace
}  // namespace qel::nettest
