// Objects, attribute records and the name list of a logged-in application.
#include "store_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dov::test {
namespace {

namespace fs = std::filesystem;

// Drives the kroc_so_ calls against real files and checks result codes, contents, list order and
// what is left on disk. An object is an attribute file, a data file once written, and an entry in
// the application's shared name list, so create, rename and delete each have to keep several files
// in step. The helpers of Objects wrap the calls on the fixture's session_, and an object must be
// created before it is written. SwappedFiles puts foreign or older files in place of an object's
// own, while FailingWrites and FailedRename make the write hook in dov_cfg fail at a chosen call.
class Objects : public StoreTest {
protected:
    uint32_t create(const std::string &name, uint32_t type = 1, uint32_t max_size = 4096) {
        dov_object_attr a = make_attr(name, type, max_size);
        return kroc_so_create(session_, &a);
    }
    uint32_t write(const std::string &name, const std::string &data) {
        return kroc_so_write(session_, nullptr, name.c_str(), reinterpret_cast<const unsigned char *>(data.data()),
                             static_cast<uint32_t>(data.size()));
    }
    // The data, or the result code in its place.
    std::string read(const std::string &name, uint32_t *rc_out = nullptr) {
        unsigned char *data = nullptr;
        // A leftover 7 would show that a failing read did not reset the length, which is checked
        // below along with the pointer.
        uint32_t len = 7;
        uint32_t rc = kroc_so_read(session_, nullptr, name.c_str(), &data, &len);
        if (rc_out) *rc_out = rc;
        std::string s = data ? std::string(reinterpret_cast<char *>(data), len) : "";
        if (rc != KRO_SUCCESS) {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(len, 0u);
        }
        std::free(data);
        return s;
    }
    // Copies the record and frees the original, so callers own nothing; when the call fails they
    // get an all-zero record.
    dov_object_attr get(const std::string &name, uint32_t expected = KRO_SUCCESS) {
        dov_object_attr *a = nullptr;
        EXPECT_EQ(kroc_so_get_attr(session_, nullptr, name.c_str(), &a), expected) << name;
        dov_object_attr copy{};
        if (a) copy = *a;
        std::free(a);
        return copy;
    }
};

TEST_F(Objects, CreateChecksItsArgumentsInOrder) {
    dov_object_attr a = make_attr("x", 1, DOV_OBJECT_MAX_SIZE + 1);
    EXPECT_EQ(kroc_so_create(nullptr, &a), KRO_ERROR_SIZE) << "size is checked before the session";
    EXPECT_EQ(kroc_so_create(session_, nullptr), KRO_ERROR_INVALID_PARM);
    // The rows run in order against one store: the last "max" is refused because the first row
    // created it, even though its size differs. The size limit is inclusive, and 32 characters is
    // the longest name.
    struct Case {
        std::string name;
        uint32_t type, max_size, rc;
    } cases[] = {
        {"max", 1, DOV_OBJECT_MAX_SIZE, KRO_SUCCESS},
        {"over", 1, DOV_OBJECT_MAX_SIZE + 1, KRO_ERROR_SIZE},
        {"type7", 7, 16, KRO_ERROR_INVALID_PARM},
        {"type10", 10, 16, KRO_ERROR_INVALID_PARM},
        {"type0", 0, 16, KRO_ERROR_INVALID_PARM},
        {"type9", 9, 16, KRO_SUCCESS},
        {"type8", 8, 16, KRO_SUCCESS},
        {std::string(32, 'n'), 1, 16, KRO_SUCCESS},
        {"max", 1, 16, KRO_ERROR_OBJECT_EXISTS},
    };
    for (const Case &c : cases) EXPECT_EQ(create(c.name, c.type, c.max_size), c.rc) << c.name;
    dov_object_attr long_name = make_attr("");
    std::memset(long_name.name, 'l', sizeof long_name.name);  // 33 characters, no terminator
    EXPECT_EQ(kroc_so_create(session_, &long_name), KRO_ERROR_INVALID_PARM);
    // Looks for the line left by one of the refused types above: it has to start with the
    // function's name and end in the result's name.
    bool type_line = std::any_of(debug_lines().begin(), debug_lines().end(), [](const std::string &l) {
        return l.rfind("dovpi_validate_object_type ", 0) == 0 && l.find(": KRO_ERROR_INVALID_PARM\n") != l.npos;
    });
    EXPECT_TRUE(type_line);
}

TEST_F(Objects, AttributeRecordIsKeptByteForByte) {
    dov_object_attr a = make_attr("obj", 3, 100);
    a.data_len = 55;  // stored as given
    // Multiples of 7 modulo 256 do not repeat within 256 bytes (index 37 gives 259, stored as 3),
    // so shifted or cut bytes would show in the comparison.
    for (size_t i = 0; i < sizeof a.opaque2; ++i) a.opaque2[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(kroc_so_create(session_, &a), KRO_SUCCESS);
    dov_object_attr got = get("obj");
    EXPECT_EQ(std::memcmp(&got, &a, sizeof a), 0);
    get("absent", KRO_ERROR_NOT_FOUND);
}

TEST_F(Objects, WriteAndRead) {
    ASSERT_EQ(create("obj", 1, 10), KRO_SUCCESS);
    uint32_t rc = 0;
    EXPECT_EQ(read("obj", &rc), "");
    EXPECT_EQ(rc, KRO_SUCCESS) << "never written reads as empty";

    EXPECT_EQ(write("obj", ""), KRO_ERROR_INVALID_PARM);
    // Eleven bytes against a maximum of 10; the ten-byte write below fits exactly.
    EXPECT_EQ(write("obj", "12345678901"), KRO_ERROR_SIZE);
    EXPECT_EQ(write("absent", "x"), KRO_ERROR_NOT_FOUND);
    ASSERT_EQ(write("obj", "1234567890"), KRO_SUCCESS);
    EXPECT_EQ(get("obj").data_len, 10u);
    EXPECT_EQ(read("obj"), "1234567890");
    // A shorter write replaces the data outright: no "67890" may remain behind it.
    ASSERT_EQ(write("obj", "short"), KRO_SUCCESS);
    EXPECT_EQ(read("obj"), "short");

    // The length is optional.
    unsigned char *data = nullptr;
    ASSERT_EQ(kroc_so_read(session_, nullptr, "obj", &data, nullptr), KRO_SUCCESS);
    EXPECT_EQ(std::memcmp(data, "short", 5), 0);
    std::free(data);
}

TEST_F(Objects, ListOrderAndTheLastDelete) {
    EXPECT_TRUE(listed_names().empty());
    for (const char *n : {"A", "B", "C"}) ASSERT_EQ(create(n), KRO_SUCCESS);
    // Loading reverses the saved order and create puts the new name in front. A is saved as A; B
    // goes before the loaded A, giving B, A; that loads as A, B, and C in front gives C, A, B.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"C", "A", "B"}));
    ASSERT_EQ(write("A", "data"), KRO_SUCCESS);

    ASSERT_EQ(kroc_so_delete(session_, nullptr, "A"), KRO_SUCCESS);
    EXPECT_FALSE(fs::exists(file_of("A")));
    EXPECT_FALSE(fs::exists(file_of("A", ".kroAttr")));
    get("A", KRO_ERROR_NOT_FOUND);
    EXPECT_EQ(kroc_so_delete(session_, nullptr, "A"), KRO_ERROR_NOT_FOUND);
    ASSERT_EQ(kroc_so_delete(session_, nullptr, "B"), KRO_SUCCESS);
    ASSERT_EQ(kroc_so_delete(session_, nullptr, "C"), KRO_SUCCESS);
    // The last delete removes the list file itself, and a missing list then counts as an empty
    // one.
    EXPECT_FALSE(fs::exists(file_of("testapp", ".namelist")));
    EXPECT_TRUE(listed_names().empty());
}

TEST_F(Objects, FullNameLengthWorksThroughout) {
    // 32 characters fill the name field up to its terminator, so an off-by-one in any of the steps
    // below would cut the name or lose the object.
    const std::string n32(32, 'z'), other(32, 'y');
    ASSERT_EQ(create(n32), KRO_SUCCESS);
    ASSERT_EQ(create("plain"), KRO_SUCCESS);
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"plain", n32}));
    ASSERT_EQ(write(n32, "full"), KRO_SUCCESS);
    EXPECT_EQ(read(n32), "full");
    dov_object_attr renamed = make_attr(other);
    // The saved list plain, n32 loads as n32, plain and is saved with the new name in front. It
    // loads again as plain, n32, other, from which n32 is dropped.
    ASSERT_EQ(kroc_so_set_attr(session_, n32.c_str(), &renamed), KRO_SUCCESS);
    EXPECT_EQ(read(other), "full");
    // The new name goes in front; the old one's removal saves the list in loaded (reversed) order.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"plain", other}));
    ASSERT_EQ(kroc_so_delete(session_, nullptr, other.c_str()), KRO_SUCCESS);
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"plain"}));
}

TEST_F(Objects, RenameMovesDataAndKeepsTheRest) {
    ASSERT_EQ(create("old", 4, 64), KRO_SUCCESS);
    ASSERT_EQ(write("old", "payload"), KRO_SUCCESS);
    dov_object_attr stored = get("old");

    // Type 9 and size 1 differ from the stored 4 and 64, so taking anything from this record would
    // show in the comparison.
    dov_object_attr same = make_attr("old", 9, 1);
    EXPECT_EQ(kroc_so_set_attr(session_, "old", &same), KRO_SUCCESS);
    dov_object_attr again = get("old");
    EXPECT_EQ(std::memcmp(&stored, &again, sizeof stored), 0) << "same name changes nothing";

    dov_object_attr to = make_attr("new", 9, 1);  // only the name is taken
    ASSERT_EQ(kroc_so_set_attr(session_, "old", &to), KRO_SUCCESS);
    dov_object_attr moved = get("new");
    EXPECT_STREQ(moved.name, "new");
    EXPECT_EQ(moved.type, 4u);
    // Had the offered size of 1 been taken, the 7 bytes of payload would no longer fit the object.
    EXPECT_EQ(moved.max_size, 64u);
    EXPECT_EQ(moved.data_len, 7u);
    EXPECT_EQ(read("new"), "payload");
    get("old", KRO_ERROR_NOT_FOUND);
    EXPECT_FALSE(fs::exists(file_of("old")));
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"new"}));
}

// Renaming onto an existing object would destroy it and list its name twice.
TEST_F(Objects, RenameOntoAnExistingNameIsRefused) {
    ASSERT_EQ(create("a"), KRO_SUCCESS);
    ASSERT_EQ(create("b"), KRO_SUCCESS);
    ASSERT_EQ(write("a", "aaa"), KRO_SUCCESS);
    ASSERT_EQ(write("b", "bbb"), KRO_SUCCESS);
    dov_object_attr to = make_attr("b");
    // The refusal has to come before anything is written: both contents and the list order are
    // checked afterwards.
    EXPECT_EQ(kroc_so_set_attr(session_, "a", &to), KRO_ERROR_OBJECT_EXISTS);
    EXPECT_EQ(read("a"), "aaa");
    EXPECT_EQ(read("b"), "bbb");
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"b", "a"}));

    dov_object_attr too_long = make_attr("");
    std::memset(too_long.name, 'q', sizeof too_long.name);
    EXPECT_EQ(kroc_so_set_attr(session_, "a", &too_long), KRO_ERROR_INVALID_PARM);
    // The target "b" exists here too, yet the missing source is what gets reported.
    EXPECT_EQ(kroc_so_set_attr(session_, "absent", &to), KRO_ERROR_NOT_FOUND);
}

TEST_F(Objects, DamagedFiles) {
    ASSERT_EQ(create("obj"), KRO_SUCCESS);
    ASSERT_EQ(create("keep"), KRO_SUCCESS);
    ASSERT_EQ(write("obj", "data"), KRO_SUCCESS);
    auto bytes = read_file(file_of("obj", ".kroAttr"));
    // One flipped bit in the sealed record is enough: get and read both have to open it, so both
    // report the integrity error.
    bytes[100] ^= 0x80;
    write_file(file_of("obj", ".kroAttr"), bytes);

    get("obj", KRO_ERROR_INTEGRITY);
    uint32_t rc = 0;
    read("obj", &rc);
    EXPECT_EQ(rc, KRO_ERROR_INTEGRITY);
    // A bogus start value, so that the null check proves the failing call cleared the pointer. One
    // damaged record fails the whole listing, and with KRO_ERROR_FAILURE rather than the integrity
    // code.
    dov_object_list *list = reinterpret_cast<dov_object_list *>(1);
    uint16_t count = 9;
    EXPECT_EQ(kroc_so_list(session_, &list, &count), KRO_ERROR_FAILURE);
    EXPECT_EQ(list, nullptr);
    // Delete reports the damage but still removes both files and the list entry; otherwise a
    // damaged object would block listing for good.
    EXPECT_EQ(kroc_so_delete(session_, nullptr, "obj"), KRO_ERROR_INTEGRITY);
    EXPECT_FALSE(fs::exists(file_of("obj", ".kroAttr")));
    EXPECT_FALSE(fs::exists(file_of("obj")));
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"keep"}));

    // A data file that disagrees with the recorded length.
    ASSERT_EQ(create("mismatch"), KRO_SUCCESS);
    ASSERT_EQ(write("mismatch", "four"), KRO_SUCCESS);
    dov_object_attr a = get("mismatch");
    // Saving through dovpi_save_attr seals the record properly, so the read gets past the
    // integrity check and fails only because 5 is recorded for 4 bytes of data.
    a.data_len = 5;
    ASSERT_EQ(dovpi_save_attr(session_, "mismatch", &a), KRO_SUCCESS);
    read("mismatch", &rc);
    EXPECT_EQ(rc, KRO_ERROR_FAILURE);

    // A damaged name list.
    auto list_bytes = read_file(file_of("testapp", ".namelist"));
    list_bytes.back() ^= 1;
    write_file(file_of("testapp", ".namelist"), list_bytes);
    EXPECT_EQ(kroc_so_list(session_, &list, &count), KRO_ERROR_INTEGRITY);
    // Create has to load the list before it can add a name, so a damaged list stops new objects as
    // well.
    EXPECT_EQ(create("more"), KRO_ERROR_INTEGRITY);
}

// Every record is sealed alike, so a file copied from another object, or an
// older copy of the object's own, opens. What the format tells (the name in
// the attribute record, the recorded data length) is checked; what it
// cannot tell reads as it stands (see the README).
struct Swap {
    const char *name;
    const char *attr_from;  // "card", "old" (pin's older copy) or nullptr: pin's own
    const char *data_from;
    // get_rc is also the expected result of deleting pin. Only read compares the recorded length
    // with the data, which is why read_rc can differ from the other two.
    uint32_t get_rc, read_rc, list_rc;
    const char *data;       // what pin reads when read_rc is 1
};

// googletest finds this overload through the argument's namespace and prints the row's name
// instead of its raw bytes.
void PrintTo(const Swap &s, std::ostream *os) { *os << s.name; }

class SwappedFiles : public Objects, public ::testing::WithParamInterface<Swap> {};

TEST_P(SwappedFiles, ForeignRecordsAreRefused) {
    const Swap &row = GetParam();
    ASSERT_EQ(create("pin", 1, 16), KRO_SUCCESS);
    ASSERT_EQ(create("card", 2, 64), KRO_SUCCESS);
    ASSERT_EQ(write("pin", "12"), KRO_SUCCESS);
    // Taken between the two writes: this pair records length 2 and holds "12", while pin's current
    // files record 4 and hold "1234".
    const auto old_attr = read_file(file_of("pin", ".kroAttr")), old_data = read_file(file_of("pin"));
    ASSERT_EQ(write("pin", "1234"), KRO_SUCCESS);
    // Four bytes like pin's "1234", so card's data file passes the length check when it is put in
    // pin's place.
    ASSERT_EQ(write("card", "9999"), KRO_SUCCESS);
    // A null source leaves pin's own file alone, "old" puts back the earlier copy, and any other
    // value takes card's current file with the same suffix.
    auto put = [&](const char *from, const std::string &suffix, const std::vector<unsigned char> &older) {
        if (!from) return;
        write_file(file_of("pin", suffix), std::string(from) == "old" ? older : read_file(file_of("card", suffix)));
    };
    put(row.attr_from, ".kroAttr", old_attr);
    put(row.data_from, "", old_data);

    dov_object_attr a = get("pin", row.get_rc);
    if (row.get_rc == KRO_SUCCESS) {
        EXPECT_STREQ(a.name, "pin");
    }
    uint32_t rc = 0;
    const std::string data = read("pin", &rc);
    EXPECT_EQ(rc, row.read_rc);
    if (row.read_rc == KRO_SUCCESS) {
        EXPECT_EQ(data, row.data);
    }
    dov_object_list *list = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(kroc_so_list(session_, &list, &count), row.list_rc);
    kroc_so_list_context_free(&list);

    // Deleting pin takes pin's files only, a foreign record reported.
    EXPECT_EQ(kroc_so_delete(session_, nullptr, "pin"), row.get_rc);
    EXPECT_FALSE(fs::exists(file_of("pin", ".kroAttr")));
    EXPECT_FALSE(fs::exists(file_of("pin")));
    // In two rows pin's attribute file names "card"; the delete must go by the name it was given
    // and not by the one in the record.
    EXPECT_EQ(read("card"), "9999");
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"card"}));
}

// The older attribute file records 2 for the 4 bytes of "1234", and the older data file has 2
// bytes where 4 are recorded, so each fails alone; together they agree and read as "12". Rows
// whose read fails have no data to compare.
const Swap kSwaps[] = {
    {"both_from_another", "card", "card", KRO_ERROR_FAILURE, KRO_ERROR_FAILURE, KRO_ERROR_FAILURE, nullptr},
    {"attr_from_another", "card", nullptr, KRO_ERROR_FAILURE, KRO_ERROR_FAILURE, KRO_ERROR_FAILURE, nullptr},
    // A data file carries no name: another object's of the same length cannot be told.
    {"data_from_another", nullptr, "card", KRO_SUCCESS, KRO_SUCCESS, KRO_SUCCESS, "9999"},
    {"older_attr", "old", nullptr, KRO_SUCCESS, KRO_ERROR_FAILURE, KRO_SUCCESS, nullptr},
    {"older_data", nullptr, "old", KRO_SUCCESS, KRO_ERROR_FAILURE, KRO_SUCCESS, nullptr},
    // An older copy of both files is the object as it was: the format cannot tell.
    {"older_both", "old", "old", KRO_SUCCESS, KRO_SUCCESS, KRO_SUCCESS, "12"},
};

INSTANTIATE_TEST_SUITE_P(Copies, SwappedFiles, ::testing::ValuesIn(kSwaps),
                         [](const auto &info) { return std::string(info.param.name); });

// The file-write hook, failing its fail_at-th call from the arming on.
class FailingWrites : public Objects {
protected:
    // The hook is a plain function pointer with no context argument, hence a static function and
    // static counters. Only the chosen call fails; later ones go through, so the store can still
    // write while undoing its work.
    static uint32_t failing_write(const char *path, const unsigned char *data, uint32_t length) {
        if (++calls_ == fail_at_) return KRO_ERROR_RESOURCE;
        return dovpd_write_enc_file(path, data, length);
    }
    void TearDown() override {
        // Catches a test that stopped between arm and disarm, and runs before the base class's
        // teardown while the configuration may still be there.
        disarm();
        Objects::TearDown();
    }
    void arm(int fail_at) {
        calls_ = 0;
        fail_at_ = fail_at;
        // Pair each arm with a disarm: arming twice in a row would save failing_write itself as
        // the hook to restore.
        saved_ = dov_cfg->write_file;
        dov_cfg->write_file = failing_write;
    }
    void disarm() {
        if (dov_cfg && saved_) dov_cfg->write_file = saved_;
        // Clearing the pointer makes a second disarm harmless, as when TearDown follows a test's
        // own call.
        saved_ = nullptr;
    }
    // Counts every entry of the application's directory, so a stray file under an unexpected name
    // is noticed too.
    size_t files() const { return std::distance(fs::directory_iterator(app_dir()), fs::directory_iterator()); }
    static inline int calls_ = 0, fail_at_ = 0;
    dov_write_file_fn saved_ = nullptr;
};

// A create that fails leaves nothing behind, so that it can be retried.
TEST_F(FailingWrites, FailedCreateLeavesNothing) {
    ASSERT_EQ(create("keep"), KRO_SUCCESS);
    const size_t before = files();
    // Another key: the list does not open.
    uint32_t key_len = 0;
    unsigned char key[64], other[64] = {7};
    // The real key is kept so that it can be put back; without it the list could not be opened for
    // the checks that follow.
    std::memcpy(key, getSessionKey(&session_, &key_len), sizeof key);
    ASSERT_EQ(setSessionKey(&session_, other), KRO_SUCCESS);
    EXPECT_EQ(create("q"), KRO_ERROR_INTEGRITY);
    ASSERT_EQ(setSessionKey(&session_, key), KRO_SUCCESS);
    EXPECT_EQ(files(), before);
    get("q", KRO_ERROR_NOT_FOUND);
    // The writes: the list with the new name, the attribute file.
    for (int fail_at : {1, 2}) {
        arm(fail_at);
        // At 1 the list is not saved. At 2 the list already names q when the attribute file fails,
        // so create has to take the entry out again.
        EXPECT_EQ(create("q"), KRO_ERROR_RESOURCE) << fail_at;
        disarm();
        EXPECT_EQ(files(), before) << fail_at;
        EXPECT_EQ(listed_names(), (std::vector<std::string>{"keep"})) << fail_at;
    }
    // A leftover entry or attribute file would make this retry fail.
    EXPECT_EQ(create("q"), KRO_SUCCESS);
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"q", "keep"}));
}

// A rename that fails part way leaves the object whole under its old name.
class FailedRename : public FailingWrites, public ::testing::WithParamInterface<int> {};

TEST_P(FailedRename, ObjectStaysReadable) {
    ASSERT_EQ(create("old", 4, 64), KRO_SUCCESS);
    ASSERT_EQ(write("old", "payload"), KRO_SUCCESS);
    const size_t before = files();
    dov_object_attr to = make_attr("new");
    // With 1 the list is still the old one; with 2 it already holds "new", and that entry has to
    // be withdrawn.
    arm(GetParam());
    // The writes: the new list, the record under the new name.
    EXPECT_EQ(kroc_so_set_attr(session_, "old", &to), KRO_ERROR_RESOURCE);
    disarm();
    uint32_t new_rc = 0;
    EXPECT_EQ(read("old"), "payload");
    read("new", &new_rc);
    EXPECT_EQ(new_rc, KRO_ERROR_NOT_FOUND);
    // Comparing counts also catches a data file copied to the new name and not removed.
    EXPECT_EQ(files(), before) << "left beside the new name's files";
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"old"}));
}

INSTANTIATE_TEST_SUITE_P(AtWrite, FailedRename, ::testing::Values(1, 2));

// A missing data file with a recorded length is a failure, not an empty object.
TEST_F(Objects, MissingDataFileIsAFailure) {
    ASSERT_EQ(create("obj"), KRO_SUCCESS);
    ASSERT_EQ(write("obj", "data"), KRO_SUCCESS);
    // The record still says 4 bytes. An object that was never written has length 0 recorded, and
    // its missing data file reads as empty with success.
    fs::remove(file_of("obj"));
    uint32_t rc = 0;
    EXPECT_EQ(read("obj", &rc), "");
    EXPECT_EQ(rc, KRO_ERROR_FAILURE);
}

// The data file of such a name would be the attribute file of "a", or the
// list: refused, and "a" stays as it was.
TEST_F(Objects, NamesOfTheStoresOwnFilesAreRefused) {
    ASSERT_EQ(create("a"), KRO_SUCCESS);
    ASSERT_EQ(write("a", "data"), KRO_SUCCESS);
    for (const std::string name : {"a.kroAttr", ".kroAttr", "testapp.namelist"}) {
        // Cleared for each name so that the last line is known to come from the create below.
        debug_lines().clear();
        EXPECT_EQ(create(name), KRO_ERROR_INVALID_PARM) << name;
        // An assertion that stops the test, because back() on an empty vector is undefined.
        ASSERT_FALSE(debug_lines().empty());
        EXPECT_NE(debug_lines().back().find("name a file of the store"), std::string::npos) << debug_lines().back();
        dov_object_attr to = make_attr(name);
        EXPECT_EQ(kroc_so_set_attr(session_, "a", &to), KRO_ERROR_INVALID_PARM) << name;
        EXPECT_EQ(write(name, "forged"), KRO_ERROR_INVALID_PARM) << name;
        // Delete answers differently from create, rename and write: such a name is simply not
        // found, and a's attribute file has to survive.
        EXPECT_EQ(kroc_so_delete(session_, nullptr, name.c_str()), KRO_ERROR_NOT_FOUND) << name;
    }
    // The reserved forms are matched to the end of the name: one more character after ".namelist"
    // or ".kroAttr" makes an ordinary object.
    EXPECT_EQ(create("testapp.namelist2"), KRO_SUCCESS);
    EXPECT_EQ(create("a.kroAttr.x"), KRO_SUCCESS);
    EXPECT_EQ(read("a"), "data");
    EXPECT_STREQ(get("a").name, "a");
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"a.kroAttr.x", "a", "testapp.namelist2"}));
}

// kroc_so_list counts in 16 bits: the list holds at most 65535 names, and no
// file longer than the longest such list is read.
TEST_F(Objects, NameListHoldsAtMost65535Names) {
    // The vector owns the nodes and the loop only chains them, so this list must not be freed node
    // by node like the loaded one.
    std::vector<dov_name_node> nodes(65536);
    for (size_t i = 0; i < nodes.size(); ++i) {
        std::snprintf(nodes[i].name, sizeof nodes[i].name, "n%zu", i);
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    EXPECT_EQ(dovpi_save_namelist(session_, nodes.data()), KRO_ERROR_RESOURCE);
    // Ends the chain at index 65534, which leaves 65535 names, the largest count 16 bits can hold;
    // 65536 would wrap to 0.
    nodes[65534].next = nullptr;
    ASSERT_EQ(dovpi_save_namelist(session_, nodes.data()), KRO_SUCCESS);
    dov_name_node *loaded = nullptr;
    ASSERT_EQ(dovpi_load_namelist(session_, &loaded), KRO_SUCCESS);
    size_t k = 0;
    for (dov_name_node *n = loaded; n; n = n->next) ++k;
    EXPECT_EQ(k, 65535u);
    // Loading reverses the list, so the name saved last comes first.
    EXPECT_STREQ(loaded->name, "n65534");
    while (loaded) std::free(std::exchange(loaded, loaded->next));
    const auto list_file = read_file(file_of("testapp", ".namelist"));
    EXPECT_EQ(create("one_more"), KRO_ERROR_RESOURCE);
    get("one_more", KRO_ERROR_NOT_FOUND);
    // The refused create must leave the full list byte for byte as it was.
    EXPECT_EQ(read_file(file_of("testapp", ".namelist")), list_file);
}

TEST_F(Objects, CallsCheckTheSession) {
    ASSERT_EQ(create("obj"), KRO_SUCCESS);
    // A copy, so the real session stays valid for the setup above and the listing at the end; the
    // cleared cookie alone makes the copy unacceptable.
    dov_session dead = *session_;
    dead.cookie = 0;
    dov_object_attr a = make_attr("obj2"), *ap = nullptr;
    unsigned char *data = nullptr, byte = 1;
    uint32_t len = 0;
    dov_object_list *list = nullptr;
    uint16_t count = 0;
    // The arguments would otherwise do: "obj" exists and "obj2" is free, so the session is the
    // only reason to refuse. On failure the index printed below tells which call it was.
    const uint32_t results[] = {
        kroc_so_create(&dead, &a),
        kroc_so_get_attr(&dead, nullptr, "obj", &ap),
        kroc_so_read(&dead, nullptr, "obj", &data, &len),
        kroc_so_write(&dead, nullptr, "obj", &byte, 1),
        kroc_so_set_attr(&dead, "obj", &a),
        kroc_so_delete(&dead, nullptr, "obj"),
        kroc_so_list(&dead, &list, &count),
    };
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], KRO_ERROR_INVALID_SESSION) << i;
    // A null session counts as a bad argument, unlike the dead one above.
    EXPECT_EQ(kroc_so_get_attr(nullptr, nullptr, "obj", &ap), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(kroc_so_get_attr(session_, nullptr, "obj", nullptr), KRO_ERROR_INVALID_PARM);
    // Shows that the refused create, rename and delete changed nothing in the list.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"obj"}));
}

}  // namespace
}  // namespace dov::test
