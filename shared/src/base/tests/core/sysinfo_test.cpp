/*
 * Checks the system information API in two halves: the queries, which all return EOPNOTSUPP and
 * leave their outputs alone, and the accessors, which read one field from a record supplied by the
 * caller. The accessors differ in record and output type, so a template wraps each into one common
 * signature that yields text. A parameterized fixture then runs the same valid-read and refusal
 * checks over the whole table, picking the process or hardware record by a flag.
 */
#include <qel/qel_sysinfo.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace {

TEST(SysinfoQuery, EveryQueryIsUnsupportedOnLinux) {
    // The outputs start at 5 or null so that a write by an unsupported query is noticed at the
    // end.
    uint64_t bytes = 5;
    uint32_t percent = 5;
    qel_sysinfo_process_list *procs = nullptr;
    qel_sysinfo_fru_list *frus = nullptr;
    qel_sysinfo_compute_node_list *nodes = nullptr;
    qel_sysinfo_process_list proc_list{};
    qel_sysinfo_fru_list fru_list{};
    qel_sysinfo_compute_node_list node_list{};

    // The lambdas bring calls with different argument types under one signature; the name tells
    // which query failed. They capture by reference, so the checks after the loop see anything the
    // calls wrote.
    const std::pair<const char *, std::function<int()>> queries[] = {
        {"total memory", [&] { return qel_sysinfo_get_total_system_memory(&bytes); }},
        {"free memory", [&] { return qel_sysinfo_get_free_system_memory(&bytes); }},
        {"cpu", [&] { return qel_sysinfo_get_system_cpu_utilization(&percent); }},
        {"process list", [&] { return qel_sysinfo_get_process_list(&procs); }},
        {"process cleanup", [&] { return qel_sysinfo_cleanup_process_list(&proc_list); }},
        {"fru list", [&] { return qel_sysinfo_get_fru_list(&frus); }},
        {"fru cleanup", [&] { return qel_sysinfo_cleanup_fru_list(&fru_list); }},
        {"node list", [&] { return qel_sysinfo_get_compute_node_list(&nodes); }},
        {"node cleanup", [&] { return qel_sysinfo_cleanup_compute_node_list(&node_list); }},
        {"null out", [] { return qel_sysinfo_get_total_system_memory(nullptr); }},
    };
    for (const auto &[name, query] : queries) EXPECT_EQ(query(), EOPNOTSUPP) << name;
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(percent, 5u);
    EXPECT_EQ(procs, nullptr);
    EXPECT_EQ(frus, nullptr);
    EXPECT_EQ(nodes, nullptr);
}

// Each accessor, type-erased: reads one field into a number or a text.
struct Accessor {
    const char *name;
    // Reads into *out ("untouched" when nothing was written); a null out is
    // passed on as null.
    std::function<int(const void *record, std::string *out)> read;
    // Compared as text for numbers too, so slot 3 is expected as "3".
    std::string expected;
    // Chooses the record handed to read. It must agree with the type the wrapped accessor takes,
    // because the void pointer carries no type to check.
    bool fru;
};

// The test framework finds this overload by argument lookup and prints the name in place of the
// struct's raw bytes.
void PrintTo(const Accessor &a, std::ostream *os) { *os << a.name; }

// Rec and Out are deduced from the accessor's signature, so the table needs no casts. The returned
// function captures only the function pointer and can outlive this call.
template <typename Rec, typename Out>
std::function<int(const void *, std::string *)> wrap(int (*fn)(const Rec *, Out *)) {
    return [fn](const void *rec, std::string *out) {
        const auto *r = static_cast<const Rec *>(rec);
        // Handled before the sentinel logic, since with no output there is nothing to inspect;
        // only the return code matters.
        if (!out) return fn(r, nullptr);
        // A sentinel shows whether the accessor wrote out at all.
        static const char kSentinelText[] = "sentinel";
        Out value;
        if constexpr (std::is_pointer_v<Out>) {
            // Pointers are compared by address, not by text, so this counts as written even if a
            // record held the same word.
            value = kSentinelText;
        } else {
            // Must differ from the numbers in the records, or a correct read would be taken for no
            // write; 4242, 11, 22, 33 and 3 all do.
            value = 0x5e5e5e5e;
        }
        const Out sentinel = value;
        int rc = fn(r, &value);
        if (value == sentinel) {
            *out = "untouched";
        } else if constexpr (std::is_pointer_v<Out>) {
            *out = value;
        } else {
            *out = std::to_string(value);
        }
        return rc;
    };
}

// Each number is distinct, so an accessor that returns a neighbouring field fails on the value.
// The magic must be set too, as accessors refuse a record without it.
qel_sysinfo_process make_process() {
    qel_sysinfo_process p{};
    p.pid = 4242;
    p.freed_memory = 11;
    p.used_memory = 22;
    p.allocated_memory = 33;
    p.magic = QEL_SYSINFO_PROCESS_MAGIC;
    std::strcpy(p.cpu_utilization, "12.5%");
    std::strcpy(p.name, "routerd");
    return p;
}

// The texts are distinct for the same reason, and each carries a hint of its field, so a mix-up
// can be read from the failure message.
qel_sysinfo_fru make_fru() {
    qel_sysinfo_fru f{};
    std::strcpy(f.alarm_type, "minor");
    std::strcpy(f.fw_version, "fw-1.2");
    std::strcpy(f.sw_version, "sw-3.4");
    std::strcpy(f.hw_version, "hw-5");
    std::strcpy(f.part_no, "PN-77");
    std::strcpy(f.serial_no, "SN-0001");
    std::strcpy(f.product_id, "PID-9");
    f.slot = 3;
    f.magic = QEL_SYSINFO_FRU_MAGIC;
    return f;
}

// The framework builds a new fixture for each test, so the records start valid every time and a
// damaged magic doesn't reach the next test.
class SysinfoAccessorTest : public ::testing::TestWithParam<Accessor> {
protected:
    // The cast gives both branches a common type; pointers to two unrelated structs couldn't share
    // one conditional expression.
    void *record() { return GetParam().fru ? static_cast<void *>(&fru_) : &proc_; }
    uint32_t &magic() { return GetParam().fru ? fru_.magic : proc_.magic; }

    qel_sysinfo_process proc_ = make_process();
    qel_sysinfo_fru fru_ = make_fru();
};

TEST_P(SysinfoAccessorTest, ReadsTheFieldOfAValidRecord) {
    std::string out;
    EXPECT_EQ(GetParam().read(record(), &out), 0);
    EXPECT_EQ(out, GetParam().expected);
}

TEST_P(SysinfoAccessorTest, RefusesNullWrongMagicAndNullOutLeavingOutAlone) {
    std::string out;
    EXPECT_EQ(GetParam().read(nullptr, &out), EINVAL);
    EXPECT_EQ(out, "untouched");
    // The record is still valid here, so the refusal can only come from the null output. This has
    // to run before the magic is changed.
    EXPECT_EQ(GetParam().read(record(), nullptr), EINVAL);

    // Flipping the lowest bit gives a wrong magic whatever the right value is, and the reference
    // makes the change in the record itself.
    magic() ^= 1;
    EXPECT_EQ(GetParam().read(record(), &out), EINVAL);
    EXPECT_EQ(out, "untouched");
}

TEST(SysinfoAccessor, TextIsAPointerIntoTheRecord) {
    qel_sysinfo_process p = make_process();
    qel_sysinfo_fru f = make_fru();
    const char *text = nullptr;
    ASSERT_EQ(qel_sysinfo_get_process_name(&p, &text), 0);
    // Compares addresses: the accessor lends a pointer into the record and copies nothing, so the
    // text is usable only while the record exists.
    EXPECT_EQ(text, p.name);
    ASSERT_EQ(qel_sysinfo_get_fru_serial_no(&f, &text), 0);
    EXPECT_EQ(text, f.serial_no);
}

// The name also becomes the test's suffix through the lambda at the end, so it must be unique and
// made of letters, digits or underscores, as in "process_id".
INSTANTIATE_TEST_SUITE_P(
    Fields, SysinfoAccessorTest,
    ::testing::Values(
        Accessor{"process_id", wrap(qel_sysinfo_get_process_id), "4242", false},
        Accessor{"freed", wrap(qel_sysinfo_get_process_freed_memory), "11", false},
        Accessor{"used", wrap(qel_sysinfo_get_process_used_memory), "22", false},
        Accessor{"allocated", wrap(qel_sysinfo_get_process_allocated_memory), "33", false},
        Accessor{"cpu", wrap(qel_sysinfo_get_process_cpu_utilization), "12.5%", false},
        Accessor{"name", wrap(qel_sysinfo_get_process_name), "routerd", false},
        Accessor{"alarm", wrap(qel_sysinfo_get_fru_alarm_type), "minor", true},
        Accessor{"fw", wrap(qel_sysinfo_get_fru_fw_version), "fw-1.2", true},
        Accessor{"sw", wrap(qel_sysinfo_get_fru_sw_version), "sw-3.4", true},
        Accessor{"hw", wrap(qel_sysinfo_get_fru_hw_version), "hw-5", true},
        Accessor{"part", wrap(qel_sysinfo_get_fru_part_no), "PN-77", true},
        Accessor{"serial", wrap(qel_sysinfo_get_fru_serial_no), "SN-0001", true},
        Accessor{"product", wrap(qel_sysinfo_get_fru_product_id), "PID-9", true},
        Accessor{"slot", wrap(qel_sysinfo_get_fru_slot), "3", true}),
    [](const ::testing::TestParamInfo<Accessor> &info) { return std::string(info.param.name); });

}  // namespace
