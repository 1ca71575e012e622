// Policy object handles: the shim bits, the handles the service makes with
// their key records, the handles shims supply, lookups, walks and
// collections by owner, deletion and the pools' limits. Each case starts
// policy in a child process.
#include <gtest/gtest.h>

#include <qel/qel_string.h>

#include <cstring>

#include "plc_olist.h"
#include "plc_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// Drives the calls that make, supply, look up, walk, collect and delete handles for class maps,
// policy maps and classes, and pins the return codes, logged errors and pool counts they leave.
// Started registers shims 2 and 5, starts the services, binds a client and builds operations that
// point at that client's list; its destructor undoes all this. A handle is a 64-bit value with the
// shim in the top three bits, then flag bits and an id that leads to a key record. Cases that need
// services run in EXPECT_IN_CHILD, because the expected counts hold only for freshly started
// pools.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// Set in the handle of an inline class and clear in that of a policy class. The operation's
// class_kind decides it, even when a shim supplies a value with the bit the other way round.
constexpr uint64_t kInline = QEL_PLC_HANDLE_INLINE;
// Set in a handle the service makes when the operation's cfg_mode is 0. A handle supplied by a
// shim does not gain it, which keeps the two apart even when their id bits are equal.
constexpr uint64_t kMode0 = QEL_PLC_HANDLE_CFG_MODE0;

// The shim sits above bits 60-0, so shim_bits(2) | 5 is 0x4000000000000005.
uint64_t shim_bits(uint64_t shim) { return shim << QEL_PLC_HANDLE_SHIM_SHIFT; }

// The key starts zeroed, so the bytes after the name are known and a whole key can be compared
// with memcmp. A nonzero tag lets a test notice a lookup that brings back the name but not the
// data bytes.
qel_plc_key key_of(const char *name, uint8_t tag = 0) {
    qel_plc_key k{};
    sstrncpy(k.name, name, sizeof k.name);
    k.data[7] = tag;
    return k;
}

// Policy started with shims 2 and 5, and a bound client whose binding the
// operations' list names.
class Started {
public:
    // The shims are registered before the services start, and the client binds only once they run.
    // The checks are EXPECT, since gtest's ASSERT cannot be used in a constructor; a failure is
    // recorded and the body goes on.
    explicit Started(uint32_t id = 1) {
        EXPECT_EQ(policy().add(2), 0u);
        EXPECT_EQ(policy().add(5), 0u);
        EXPECT_EQ(start_services(), 0u);
        add_client(id);
    }
    // Undoes add_client in reverse for each client: the context was retained after the bind, so it
    // is released before the unbind. The services stop last, when no client is bound any more.
    ~Started() {
        for (Client &c : clients_) {
            qel_plc_release_client_ctx(c.handle);
            EXPECT_EQ(qel_plc_unbind(&c.handle), 0u);
        }
        stop_services();
    }
    // The destructor gives back each binding once; a copy would release and unbind the same
    // clients a second time.
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;

    // Another client; its index.
    size_t add_client(uint32_t id) {
        Client c;
        // The bind completes asynchronously: b.handle is waited on for the result before the
        // client handle in b.client is put to use.
        const Bind b = bind_client(QEL_PLC_CLIENT_TEST, id);
        EXPECT_EQ(b.rc, 0u);
        EXPECT_EQ(wait_and_fetch(b.handle).rc, 0u);
        c.handle = b.client;
        // The retained binding is what the list names in client_bind, and through it a handle made
        // from this list gets its owner. The pointer is held until the destructor releases the
        // context.
        EXPECT_EQ(qel_plc_retain_client_ctx(c.handle, &c.binding), 0u);
        clients_.push_back(c);
        // Each list has its own allocation, so the raw list pointers stored in operations stay
        // valid when a later add_client makes the vector grow.
        lists_.emplace_back(std::make_unique<qel_plc_olist>());
        lists_.back()->req.client_bind = c.binding;
        return clients_.size() - 1;
    }
    qel_plc_olist *list(size_t client = 0) { return lists_[client].get(); }
    // Refers into the retained binding, so it must not be used after Started has gone. The walks
    // and collections compare owners with these ids.
    const qel_plc_client_ids &ids(size_t client = 0) { return clients_[client].binding->ids; }

    // Operations of the client's list.
    qel_plc_op_cmap cmap(uint32_t cfg_mode, uint32_t op_type = QEL_PLC_CMAP_OP_CREATE, size_t client = 0) {
        // Zeroed, so info.flags starts at 0 and a HAS_HANDLE flag seen later was set by the call
        // under test.
        qel_plc_op_cmap op{};
        op.info.op_type = op_type;
        op.info.cfg_mode = cfg_mode;
        op.list = list(client);
        // A supplied handle gets this shim. The create calls take the shim as an argument of their
        // own instead, and that one goes into the handle.
        op.shim_id = 2;
        return op;
    }
    qel_plc_op_pmap pmap(uint32_t cfg_mode, size_t client = 0) {
        // The op_type stays 0, which the create calls accept as a create; a test for a refusal has
        // to set another type itself.
        qel_plc_op_pmap op{};
        op.info.cfg_mode = cfg_mode;
        op.list = list(client);
        op.shim_id = 5;
        return op;
    }
    qel_plc_op_class klass(qel_plc_op_pmap &pmap, uint32_t kind) {
        qel_plc_op_class op{};
        op.info.class_kind = kind;
        // The class takes its mode from the policy map, so a policy map of mode 0 gives class
        // handles with the mode-0 bit.
        op.info.cfg_mode = pmap.info.cfg_mode;
        // The operation points at the caller's policy map, which must outlive it. A class is later
        // collected by the handle of this policy map, so a test that collects classes has to fill
        // pmap_handle before creating them.
        op.pmap = &pmap;
        op.shim_id = 5;
        return op;
    }

private:
    struct Client {
        uint32_t handle = 0;
        qel_plc_client_bind *binding = nullptr;
    };
    std::vector<Client> clients_;
    // Runs parallel to clients_: index i in both belongs to the same client, so add_client must
    // push to both.
    std::vector<std::unique_ptr<qel_plc_olist>> lists_;
};

// Uses EXPECT because gtest's ASSERT works only in functions that return void.
qel_plc_handle_count counts() {
    qel_plc_handle_count c{};
    EXPECT_EQ(qel_plc_get_handle_count(&c), 0u);
    return c;
}

// The two calls differ for a handle that already has a shim: the plain one leaves it alone, the
// table one replaces it.
TEST(PlcHandle, ShimIdsAreAppendedOnlyWhereThereAreNone) {
    struct Row {
        uint64_t handle;
        bool table;
        uint64_t expected;
    };
    // With shim 3 appended, 0x1234 gains the shim bits in both calls. shim_bits(2) | 5 stays as it
    // is in the plain call but becomes shim_bits(3) | 5 in the table call. The class-default
    // handle comes back unchanged from the plain call.
    const Row rows[] = {
        {0x1234, false, shim_bits(3) | 0x1234},
        {shim_bits(2) | 5, false, shim_bits(2) | 5},
        {QEL_PLC_CLASS_DEFAULT_HANDLE, false, QEL_PLC_CLASS_DEFAULT_HANDLE},
        {0x1234, true, shim_bits(3) | 0x1234},
        {shim_bits(2) | 5, true, shim_bits(3) | 5},
    };
    for (const Row &r : rows) {
        uint64_t h = r.handle;
        EXPECT_EQ(r.table ? qel_plc_shim_append_shim_id_to_table_handle(&h, 3) : qel_plc_shim_append_shim_id_to_handle(&h, 3),
                  0u);
        EXPECT_EQ(h, r.expected) << std::hex << r.handle << " table " << r.table;
        // qel_plc_unset_shim_id is expected to return its argument as it is, with the shim bits
        // still set.
        EXPECT_EQ(qel_plc_unset_shim_id(h), h);
    }
    ErrorMark mark;
    EXPECT_EQ(qel_plc_shim_append_shim_id_to_handle(nullptr, 3), 0xa0000016u);
    EXPECT_EQ(qel_plc_shim_append_shim_id_to_table_handle(nullptr, 3), 0xa0000016u);
    // Both calls log the same text, so one mark sees it twice.
    EXPECT_EQ(mark.count("PLERROR539: NULL table handle passed"), 2u);
}

// Inline classes are a kind of their own because they go through the same create call as policy
// classes but are the one kind whose handle carries the inline bit.
enum class Kind { kCmap, kPmap, kPolicyClass, kInlineClass };

struct LayoutCase {
    // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    Kind kind;
    // Passed to the create call. It may differ from the shim_id that Started puts in the
    // operation.
    uint32_t shim;
    uint32_t cfg_mode;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Creates one handle per row, takes it apart bit by bit and looks its key up again. The handle
// must come out the same in two places, the out parameter and the operation itself, together with
// the operation's HAS_HANDLE flag.
TEST_P(Layout, ShimModeAndInlineBits) {
    const LayoutCase &c = GetParam();
    EXPECT_IN_CHILD({
        Started s;
        const qel_plc_key key = key_of("web", 9);
        qel_plc_op_pmap pmap = s.pmap(c.cfg_mode);
        uint64_t h = 0;
        uint64_t written = 0;
        qel_plc_key back{};
        cerrno lookup = 1;
        switch (c.kind) {
        case Kind::kCmap: {
            qel_plc_op_cmap op = s.cmap(c.cfg_mode);
            ASSERT_EQ(qel_plc_shim_op_cmap_create_handle(&op, &key, c.shim, &h), 0u);
            written = op.info.cmap_handle;
            EXPECT_EQ(op.info.flags & QEL_PLC_CMAP_HAS_HANDLE, QEL_PLC_CMAP_HAS_HANDLE);
            lookup = qel_plc_shim_cmap_handle_to_key(h, &back);
            break;
        }
        case Kind::kPmap:
            ASSERT_EQ(qel_plc_shim_op_pmap_create_handle(&pmap, &key, c.shim, &h), 0u);
            written = pmap.info.pmap_handle;
            EXPECT_EQ(pmap.info.flags & QEL_PLC_PMAP_HAS_HANDLE, QEL_PLC_PMAP_HAS_HANDLE);
            lookup = qel_plc_shim_pmap_handle_to_key(h, &back);
            break;
        case Kind::kPolicyClass:
        case Kind::kInlineClass: {
            qel_plc_op_class op =
                s.klass(pmap, c.kind == Kind::kInlineClass ? QEL_PLC_CLASS_INLINE : QEL_PLC_CLASS_POLICY);
            ASSERT_EQ(qel_plc_shim_op_class_create_handle(&op, &key, c.shim, &h), 0u);
            written = op.info.class_handle;
            EXPECT_EQ(op.info.flags & QEL_PLC_CLASS_HAS_HANDLE, QEL_PLC_CLASS_HAS_HANDLE);
            lookup = qel_plc_shim_class_handle_to_key(h, &back);
            // The key keeps the handle without its inline bit.
            qel_plc_key plain{};
            // For an inline class this value differs from h by one bit and must still find the
            // key; for a policy class it is h itself.
            EXPECT_EQ(qel_plc_shim_class_handle_to_key(h & ~kInline, &plain), 0u);
            break;
        }
        }
        EXPECT_EQ(written, h);
        EXPECT_EQ(QEL_PLC_HANDLE_SHIM(h), c.shim) << std::hex << h;
        EXPECT_EQ((h & kMode0) != 0, c.cfg_mode == 0) << std::hex << h;
        EXPECT_EQ((h & kInline) != 0, c.kind == Kind::kInlineClass) << std::hex << h;
        EXPECT_NE(h & QEL_PLC_HANDLE_ID_MASK, 0u);
        // Nothing else is set: shim, inline, mode and id bits only.
        EXPECT_EQ(h & ~(QEL_PLC_HANDLE_SHIM_MASK | kInline | kMode0 | QEL_PLC_HANDLE_ID_MASK), 0u);
        ASSERT_EQ(lookup, 0u);
        EXPECT_EQ(std::memcmp(&back, &key, sizeof key), 0);
    });
}

// pmap_shim6_mode1 asks for shim 6 while Started writes 5 into the operation, and 6 is not
// registered at all. The handle must still carry 6, so the create call goes by its argument.
const LayoutCase kLayoutCases[] = {
    {"cmap_shim2_mode0", Kind::kCmap, 2, 0},
    {"cmap_shim2_mode1", Kind::kCmap, 2, 1},
    {"pmap_shim5_mode0", Kind::kPmap, 5, 0},
    {"pmap_shim6_mode1", Kind::kPmap, 6, 1},
    {"policy_class_mode1", Kind::kPolicyClass, 5, 1},
    {"inline_class_mode0", Kind::kInlineClass, 5, 0},
};

INSTANTIATE_TEST_SUITE_P(Bits, Layout, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

// Right after start the one handle is the class-default class map: shim of
// the lowest registered id, bit 54, no owner.
TEST(PlcHandle, CountsAfterStartAndTheClassDefaultClassMap) {
    // Does not use Started, because its bound client would make the client count 1. After
    // stop_services the class map count falls from 1 to 0, so stopping also gives back the
    // class-default class map.
    EXPECT_IN_CHILD({
        ASSERT_EQ(policy().add(2), 0u);
        ASSERT_EQ(policy().add(5), 0u);
        ASSERT_EQ(start_services(), 0u);
        const qel_plc_handle_count c = counts();
        EXPECT_EQ(std::vector<uint32_t>({c.client_max, c.clients, c.cmap_max, c.cmaps, c.pmap_max, c.pmaps,
                                         c.class_max, c.classes}),
                  std::vector<uint32_t>({128, 0, 10000, 1, 10000, 0, 50000, 0}));
        qel_plc_handle_count shim{};
        ASSERT_EQ(qel_plc_shim_get_handle_count(&shim), 0u);
        EXPECT_EQ(shim.cmaps, 1u);
        EXPECT_EQ(qel_plc_get_handle_count(nullptr), 0xa0000016u);

        // The class-default class map is the first key of the pool; no
        // client owns it.
        const qel_plc_client_ids none{0, 0};
        EXPECT_EQ(qel_plc_shim_get_next_cmap_handle(&none, 0), 0u);
        qel_plc_shim_bind_ctx rec{};
        EXPECT_EQ(plc_shim_collect_cmap_handles(&rec, nullptr), 0u);

        qel_plc_key key{};
        EXPECT_EQ(qel_plc_shim_class_handle_to_key(QEL_PLC_CLASS_DEFAULT_HANDLE, &key), 0u);
        EXPECT_STREQ(key.name, "class-default");
        stop_services();
        EXPECT_EQ(counts().cmaps, 0u);
    });
}

TEST(PlcHandle, OnlyCreatesMakeHandles) {
    // Operations that are not creates fail with 0xa0000001, and a null pointer or shim 7 with
    // 0xa0000016. No refusal may leave a trace: the flags stay 0, and the one class map counted at
    // the end is the class-default one.
    EXPECT_IN_CHILD({
        Started s;
        const qel_plc_key key = key_of("m");
        uint64_t h = 0;
        qel_plc_op_cmap modify = s.cmap(0, QEL_PLC_CMAP_OP_MODIFY);
        EXPECT_EQ(qel_plc_shim_op_cmap_create_handle(&modify, &key, 2, &h), 0xa0000001u);
        qel_plc_op_pmap pmap = s.pmap(0);
        pmap.info.op_type = QEL_PLC_PMAP_OP_DELETE;
        EXPECT_EQ(qel_plc_shim_op_pmap_create_handle(&pmap, &key, 5, &h), 0xa0000001u);
        qel_plc_op_class remove = s.klass(pmap, QEL_PLC_CLASS_POLICY);
        remove.info.op_type = QEL_PLC_CLASS_OP_REMOVE;
        EXPECT_EQ(qel_plc_shim_op_class_create_handle(&remove, &key, 5, &h), 0xa0000001u);
        qel_plc_op_cmap create = s.cmap(0);
        EXPECT_EQ(qel_plc_shim_op_cmap_create_handle(&create, &key, 2, nullptr), 0xa0000016u);
        EXPECT_EQ(qel_plc_shim_op_cmap_create_handle(&create, nullptr, 2, &h), 0xa0000016u);
        EXPECT_EQ(qel_plc_shim_op_cmap_create_handle(&create, &key, 7, &h), 0xa0000016u);
        EXPECT_EQ(modify.info.flags, 0u);
        EXPECT_EQ(counts().cmaps, 1u);
        EXPECT_EQ(counts().classes, 0u);
    });
}

// A shim's own handle keeps its bits 60-0 and gets the operation's shim; it
// has no key, and a value whose low bits name a pool id reaches no other
// object's key.
TEST(PlcHandle, SuppliedHandlesKeepTheShimsValue) {
    // The supplied value reuses the id bits of the made handle h under shim 7, which becomes shim
    // 2. It still differs from h, which has the mode-0 bit, so lookup and delete refuse it while h
    // keeps its key. The count of 2 is the class-default map and h; supplied handles take no pool
    // slot.
    EXPECT_IN_CHILD({
        Started s;
        const qel_plc_key key = key_of("made");
        qel_plc_op_cmap made = s.cmap(0);
        uint64_t h = 0;
        ASSERT_EQ(qel_plc_shim_op_cmap_create_handle(&made, &key, 2, &h), 0u);

        qel_plc_op_cmap own = s.cmap(0);
        ASSERT_EQ(qel_plc_shim_op_cmap_set_handle(&own, shim_bits(7) | (h & QEL_PLC_HANDLE_ID_MASK)), 0u);
        EXPECT_EQ(own.info.cmap_handle, shim_bits(2) | (h & QEL_PLC_HANDLE_ID_MASK));
        EXPECT_EQ(own.info.flags & QEL_PLC_CMAP_HAS_HANDLE, QEL_PLC_CMAP_HAS_HANDLE);
        EXPECT_EQ(counts().cmaps, 2u);
        qel_plc_key back{};
        EXPECT_EQ(qel_plc_shim_cmap_handle_to_key(own.info.cmap_handle, &back), 0xa0000002u);
        EXPECT_EQ(qel_plc_cmap_delete_handle(own.info.cmap_handle), 0xa0000002u);
        EXPECT_EQ(qel_plc_shim_cmap_handle_to_key(h, &back), 0u);

        qel_plc_op_pmap pmap = s.pmap(1);
        ASSERT_EQ(qel_plc_shim_op_pmap_set_handle(&pmap, 0xabcdef), 0u);
        EXPECT_EQ(pmap.info.pmap_handle, shim_bits(5) | 0xabcdef);
        qel_plc_op_class iclass = s.klass(pmap, QEL_PLC_CLASS_INLINE);
        ASSERT_EQ(qel_plc_shim_op_class_set_handle(&iclass, 0x77), 0u);
        EXPECT_EQ(iclass.info.class_handle, shim_bits(5) | kInline | 0x77);
        qel_plc_op_class pclass = s.klass(pmap, QEL_PLC_CLASS_POLICY);
        ASSERT_EQ(qel_plc_shim_op_class_set_handle(&pclass, kInline | 0x78), 0u);
        EXPECT_EQ(pclass.info.class_handle, shim_bits(5) | 0x78);
        EXPECT_EQ(counts().classes, 0u);

        qel_plc_op_cmap modify = s.cmap(0, QEL_PLC_CMAP_OP_REPLACE);
        EXPECT_EQ(qel_plc_shim_op_cmap_set_handle(&modify, 1), 0xa0000001u);
        EXPECT_EQ(qel_plc_shim_op_cmap_set_handle(nullptr, 1), 0xa0000016u);
    });
}

// A deleted handle's id is refused from then on, also once its slot holds a
// new handle.
TEST(PlcHandle, ADeletedHandlesStaleIdIsRefused) {
    // h2 is created with the same key right after h was deleted and must still differ from h, so a
    // caller holding h cannot reach the new record. In the second half each lookup logs its own
    // code once; the refused delete and release add nothing to those two counts. The policy map is
    // deleted before its class, and the class can still be released afterwards.
    EXPECT_IN_CHILD({
        Started s;
        qel_plc_op_cmap op = s.cmap(0);
        const qel_plc_key key = key_of("gone", 3);
        uint64_t h = 0;
        ASSERT_EQ(qel_plc_shim_op_cmap_create_handle(&op, &key, 2, &h), 0u);
        EXPECT_EQ(counts().cmaps, 2u);
        EXPECT_EQ(qel_plc_cmap_delete_handle(h), 0u);
        EXPECT_EQ(counts().cmaps, 1u);
        EXPECT_EQ(qel_plc_cmap_delete_handle(h), 0xa0000002u);
        qel_plc_key back{};
        {
            ErrorMark mark;
            EXPECT_EQ(qel_plc_shim_cmap_handle_to_key(h, &back), 0xa0000002u);
            char text[64];
            std::snprintf(text, sizeof text, "PLERROR305: Failed to get key from handle 0x%lx", (unsigned long)h);
            EXPECT_EQ(mark.count(text), 1u) << text;
        }
        qel_plc_op_cmap again = s.cmap(0);
        uint64_t h2 = 0;
        ASSERT_EQ(qel_plc_shim_op_cmap_create_handle(&again, &key, 2, &h2), 0u);
        EXPECT_NE(h2, h);
        EXPECT_EQ(qel_plc_shim_cmap_handle_to_key(h, &back), 0xa0000002u);
        EXPECT_EQ(qel_plc_shim_cmap_handle_to_key(h2, &back), 0u);
        EXPECT_EQ(qel_plc_shim_cmap_release_handle(h2), 0u);

        // The same for the other two pools and their own lookup records.
        qel_plc_op_pmap pmap = s.pmap(0);
        ASSERT_EQ(qel_plc_shim_op_pmap_create_handle(&pmap, &key, 5, &h), 0u);
        qel_plc_op_class iclass = s.klass(pmap, QEL_PLC_CLASS_INLINE);
        uint64_t c = 0;
        ASSERT_EQ(qel_plc_shim_op_class_create_handle(&iclass, &key, 5, &c), 0u);
        EXPECT_EQ(qel_plc_pmap_delete_handle(h), 0u);
        EXPECT_EQ(qel_plc_shim_class_release_handle(c), 0u);
        ErrorMark mark;
        EXPECT_EQ(qel_plc_shim_pmap_handle_to_key(h, &back), 0xa0000002u);
        EXPECT_EQ(qel_plc_shim_class_handle_to_key(c, &back), 0xa0000002u);
        EXPECT_EQ(qel_plc_class_delete_handle(c), 0xa0000002u);
        EXPECT_EQ(qel_plc_shim_pmap_release_handle(h), 0xa0000002u);
        EXPECT_EQ(mark.count("PLERROR318"), 1u);
        EXPECT_EQ(mark.count("PLERROR319"), 1u);
        EXPECT_EQ(counts().pmaps + counts().classes, 0u);
    });
}

// 10000 class maps fill their pool; the next one fails and the record
// gives every pool's counts.
TEST(PlcHandle, AFullPoolRecordsTheCounts) {
    // The loop starts at 1 because the class-default class map already holds a slot: 9999 creates
    // plus that one make 10000. The same key is used throughout, so equal keys do not stand in
    // each other's way. The failed create must leave the operation's flags at 0.
    EXPECT_IN_CHILD({
        Started s;
        const qel_plc_key key = key_of("many");
        for (uint32_t i = 1; i < QEL_PLC_MAX_CMAPS; ++i) {
            qel_plc_op_cmap op = s.cmap(1);
            uint64_t h = 0;
            ASSERT_EQ(qel_plc_shim_op_cmap_create_handle(&op, &key, 2, &h), 0u) << i;
        }
        qel_plc_op_cmap op = s.cmap(1);
        uint64_t h = 0;
        ErrorMark mark;
        EXPECT_EQ(qel_plc_shim_op_cmap_create_handle(&op, &key, 2, &h), 0xa0000002u);
        EXPECT_EQ(op.info.flags, 0u);
        EXPECT_EQ(mark.count("PLERROR008: Failed to get ID from pool"), 1u);
        EXPECT_EQ(mark.count("PLERROR140: Handles: client 1/128, cmap 10000/10000, pmap 0/10000, class 0/50000"), 1u);
    });
}

// The next-handle walk gives a client's handles of configuration mode 0 in
// pool order; collections pick by owner (class maps, policy maps) or by
// policy map (classes), counting first and then filling the room given.
TEST(PlcHandle, WalksAndCollectionsPickTheirKeys) {
    // Of the six class maps, number 2 belongs to the other client and number 4 has mode 1. The
    // first client thus owns five handles, which the collection returns, while its walk gives the
    // four of mode 0. A walk starts from 0 and ends when it returns 0.
    EXPECT_IN_CHILD({
        Started s;
        const size_t other = s.add_client(2);
        const qel_plc_key key = key_of("k");
        std::vector<uint64_t> mode0;
        std::vector<uint64_t> owned;
        for (int i = 0; i < 6; ++i) {
            const size_t client = i == 2 ? other : 0;
            qel_plc_op_cmap op = s.cmap(i == 4 ? 1 : 0, QEL_PLC_CMAP_OP_CREATE, client);
            uint64_t h = 0;
            ASSERT_EQ(qel_plc_shim_op_cmap_create_handle(&op, &key, 2, &h), 0u);
            // Both vectors are filled in creation order, and the later comparisons depend on that
            // order as well as on the values.
            if (client == 0) owned.push_back(h);
            if (client == 0 && i != 4) mode0.push_back(h);
        }
        std::vector<uint64_t> walked;
        for (uint64_t h = qel_plc_shim_get_next_cmap_handle(&s.ids(), 0); h != 0;
             h = qel_plc_shim_get_next_cmap_handle(&s.ids(), h))
            walked.push_back(h);
        EXPECT_EQ(walked, mode0);
        EXPECT_NE(qel_plc_shim_get_next_cmap_handle(&s.ids(other), 0), 0u);
        EXPECT_EQ(qel_plc_shim_get_next_cmap_handle(nullptr, 0), 0u);

        qel_plc_shim_bind_ctx rec{};
        rec.ids = s.ids();
        ASSERT_EQ(plc_shim_collect_cmap_handles(&rec, nullptr), owned.size());
        std::vector<uint64_t> room(owned.size(), 0);
        qel_plc_handle_list list{0, room.data(), room.size()};
        EXPECT_EQ(plc_shim_collect_cmap_handles(&rec, &list), 0u);
        EXPECT_EQ(list.count, owned.size());
        EXPECT_EQ(room, owned);
        // A list with less room than there are keys is filled, not overrun.
        std::vector<uint64_t> small(3, 0);
        qel_plc_handle_list short_list{0, small.data(), 2};
        EXPECT_EQ(plc_shim_collect_cmap_handles(&rec, &short_list), 0u);
        EXPECT_EQ(short_list.count, 2u);
        EXPECT_EQ(small, (std::vector<uint64_t>{owned[0], owned[1], 0}));

        // Policy maps by owner, classes by their policy map.
        qel_plc_op_pmap a = s.pmap(0);
        qel_plc_op_pmap b = s.pmap(0);
        ASSERT_EQ(qel_plc_shim_op_pmap_create_handle(&a, &key, 5, &a.info.pmap_handle), 0u);
        ASSERT_EQ(qel_plc_shim_op_pmap_create_handle(&b, &key, 5, &b.info.pmap_handle), 0u);
        EXPECT_EQ(plc_shim_collect_pmap_handles(&rec, nullptr), 2u);
        EXPECT_EQ(qel_plc_shim_get_next_pmap_handle(&s.ids(), 0), a.info.pmap_handle);
        std::vector<uint64_t> of_a;
        for (int i = 0; i < 5; ++i) {
            // Numbers 0, 2 and 4 go to policy map a, and 1 and 3 to b, so the collections must
            // give 3 and 2. Number 3 is inline, which shows that b's count takes in both kinds of
            // class.
            qel_plc_op_class op = s.klass(i % 2 == 0 ? a : b, i == 3 ? QEL_PLC_CLASS_INLINE : QEL_PLC_CLASS_POLICY);
            uint64_t h = 0;
            ASSERT_EQ(qel_plc_shim_op_class_create_handle(&op, &key, 5, &h), 0u);
            if (i % 2 == 0) of_a.push_back(h);
        }
        ASSERT_EQ(plc_shim_collect_class_handles(a.info.pmap_handle, nullptr), of_a.size());
        EXPECT_EQ(plc_shim_collect_class_handles(b.info.pmap_handle, nullptr), 2u);
        std::vector<uint64_t> classes(of_a.size(), 0);
        qel_plc_handle_list class_list{0, classes.data(), classes.size()};
        EXPECT_EQ(plc_shim_collect_class_handles(a.info.pmap_handle, &class_list), 0u);
        EXPECT_EQ(classes, of_a);
        EXPECT_EQ(qel_plc_shim_get_next_class_handle(&s.ids(), 0), of_a[0]);
    });
}

}  // namespace
}  // namespace qel::nettest
