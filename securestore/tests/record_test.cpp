// The encrypted record against an independent AES-GCM (python3-cryptography),
// its pad rule, tampered and malformed records, and the name hash against openssl.
#include "store_fixture.h"

#include "build_settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace dov::test {
namespace {

namespace fs = std::filesystem;
using qel::test::TempDir;

// The same additional data goes to the tool for sealing and for opening. GCM covers it with the
// tag, so a record from one side opens on the other only when both use these bytes.
const std::string aad_hex = to_hex(settings::record_aad, sizeof settings::record_aad);

// The arguments are joined into one command string without quoting, which is why callers pass
// binary values as hex. Without a status pointer the caller learns of a failure only from the
// output.
std::string record_tool(const std::string &args, int *status = nullptr) {
    return run_command(std::string(ZARVODOV_TEST_PYTHON) + " " + ZARVODOV_TEST_RECORD_TOOL + " " + args, status);
}

// On a refusal that leaves the output pointer null, bytes is empty and rc holds the reason.
struct Sealed {
    uint32_t rc;
    std::vector<unsigned char> bytes;
};

// Copies the record into a vector and frees the library's buffer here, so tests never own it; free
// does nothing on null.
Sealed encrypt(const unsigned char *key, const std::vector<unsigned char> &data) {
    unsigned char *out = nullptr;
    uint32_t len = 0;
    uint32_t rc = dovpi_aes_encrypt(key, data.data(), static_cast<uint32_t>(data.size()), &out, &len);
    Sealed r{rc, out ? std::vector<unsigned char>(out, out + len) : std::vector<unsigned char>{}};
    std::free(out);
    return r;
}

// Plaintext of a record: data, p pad bytes, then p as written in the pad-length field.
std::vector<unsigned char> plaintext(const std::string &data, uint32_t pad, uint32_t pad_field) {
    std::vector<unsigned char> p(data.begin(), data.end());
    p.insert(p.end(), pad, 0x5a);
    // The length goes in little-endian: 300 is 0x12c and becomes 2c 01 00 00. As it is separate
    // from the real pad count, a test can seal a plaintext whose length field lies.
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(pad_field >> (8 * i)));
    return p;
}

// Only the first 32 bytes go to the tool, and the records it seals with them open with this whole
// array, so the cipher key is the first half.
const unsigned char test_key[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

class Record : public ConfiguredTest {};

// A record is the data, the pad, 4 bytes of pad length and 28 bytes of IV and tag, so n + pad +
// 32. The bounds amount to filling short data up to 2048 bytes and then adding 16 to 2047 more.
// For n = 1 that is a pad of 2063 to 4094 and a record of 2096 to 4127; from n = 2048 on the pad
// is 16 to 2047.
TEST_F(Record, LengthFollowsThePadRule) {
    struct Case {
        uint32_t n, min, max;
    } cases[] = {{1, 2096, 4127}, {2047, 2096, 4127}, {2048, 2096, 4127}, {4096, 4144, 6175}, {1 << 20, (1 << 20) + 48, (1 << 20) + 2079}};
    for (const Case &c : cases) {
        std::vector<unsigned char> data(c.n, 0x42);
        // The bounds leave a range of lengths, so each size is sealed several times rather than
        // judged by one record.
        for (int i = 0; i < 8; ++i) {
            Sealed r = encrypt(test_key, data);
            ASSERT_EQ(r.rc, KRO_SUCCESS);
            EXPECT_GE(r.bytes.size(), c.min) << c.n;
            EXPECT_LE(r.bytes.size(), c.max) << c.n;
        }
    }
}

TEST_F(Record, DecryptGivesTheDataAndZeroesBehindIt) {
    std::vector<unsigned char> data = {'o', 'b', 'j', 0, 0xff};
    Sealed r = encrypt(test_key, data);
    ASSERT_EQ(r.rc, KRO_SUCCESS);
    unsigned char *out = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(dovpi_aes_decrypt(test_key, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), &out, &n),
              KRO_SUCCESS);
    ASSERT_EQ(n, data.size());
    EXPECT_EQ(std::memcmp(out, data.data(), n), 0);
    // What remains without the IV and tag is the length of the whole plaintext: data, pad and
    // length field. Everything after the data must have been zeroed, the 4 length bytes included.
    size_t buffer = r.bytes.size() - 28;
    EXPECT_EQ(std::count(out + n, out + buffer, 0), static_cast<long>(buffer - n)) << "pad left in the buffer";
    std::free(out);

    unsigned char other_key[64] = {9};
    EXPECT_EQ(dovpi_aes_decrypt(other_key, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), &out, &n),
              KRO_ERROR_INTEGRITY);
}

TEST_F(Record, RefusesMissingArgumentsAndLengthsWithoutARecord) {
    unsigned char *out = nullptr;
    uint32_t len = 0;
    // Only one byte stands behind the huge length below, so that call has to be refused before any
    // data is read. Even the smallest pad of 16 would take that record 8 past the 32-bit limit.
    unsigned char byte = 1;
    EXPECT_EQ(dovpi_aes_encrypt(nullptr, &byte, 1, &out, &len), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(dovpi_aes_encrypt(test_key, &byte, 0, &out, &len), KRO_ERROR_INVALID_PARM);
    // n + pad + 32 would not fit the 32-bit record length.
    EXPECT_EQ(dovpi_aes_encrypt(test_key, &byte, UINT32_MAX - 40, &out, &len), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(out, nullptr);
}

// A record changed on disk, cut short, or sealed validly with a bad pad length.
struct Tamper {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    // A plain function pointer, so the cases must be lambdas without captures. Each gets its own
    // copy of a good record and may ignore it.
    std::vector<unsigned char> (*make)(std::vector<unsigned char> good);
    uint32_t expected;
};

std::vector<unsigned char> flip(std::vector<unsigned char> r, size_t at) {
    r[at] ^= 0x01;
    return r;
}

// Seals with a correct tag whatever plaintext it is given, so a refusal of the result comes from
// the pad check and not from the tag. The status check is an EXPECT because ASSERT cannot be used
// in a function that returns a value.
std::vector<unsigned char> python_record(const std::vector<unsigned char> &plain) {
    TempDir dir("zarvodov-rec");
    auto path = dir / "rec";
    int status = 0;
    record_tool("seal " + to_hex(test_key, 32) + " " + aad_hex + " " + to_hex(plain.data(), plain.size()) + " " +
                    path.string(),
                &status);
    EXPECT_EQ(status, 0);
    return read_file(path);
}

// Offsets from the end follow the layout: size - 29 is the last byte of the pad length, size - 28
// the first of the IV, size - 1 the last of the tag. Lengths 27, 28 and 31 keep the record's end:
// too short for IV and tag, both with no ciphertext, and 3 bytes of ciphertext where the pad
// length needs 4. Of the sealed cases, one is just past the largest pad, one claims 100 pad bytes
// in a 14-byte plaintext, and one claims a pad byte where only the length field exists.
const Tamper tamper_cases[] = {
    {"ciphertext", [](auto r) { return flip(r, 0); }, KRO_ERROR_INTEGRITY},
    {"pad", [](auto r) { return flip(r, 10); }, KRO_ERROR_INTEGRITY},
    {"pad_length", [](auto r) { return flip(r, r.size() - 29); }, KRO_ERROR_INTEGRITY},
    {"iv", [](auto r) { return flip(r, r.size() - 28); }, KRO_ERROR_INTEGRITY},
    {"tag", [](auto r) { return flip(r, r.size() - 1); }, KRO_ERROR_INTEGRITY},
    {"length_0", [](auto) { return std::vector<unsigned char>{}; }, KRO_ERROR_INVALID_PARM},
    {"length_1", [](auto r) { return std::vector<unsigned char>(r.begin(), r.begin() + 1); }, KRO_ERROR_INTEGRITY},
    {"length_27", [](auto r) { return std::vector<unsigned char>(r.end() - 27, r.end()); }, KRO_ERROR_INTEGRITY},
    {"length_28", [](auto r) { return std::vector<unsigned char>(r.end() - 28, r.end()); }, KRO_ERROR_INTEGRITY},
    {"length_31", [](auto r) { return std::vector<unsigned char>(r.end() - 31, r.end()); }, KRO_ERROR_INTEGRITY},
    {"pad_4097", [](auto) { return python_record(plaintext("data", 4097, 4097)); }, KRO_ERROR_INTEGRITY},
    {"pad_past_record", [](auto) { return python_record(plaintext("data", 10, 100)); }, KRO_ERROR_INTEGRITY},
    {"pad_field_only", [](auto) { return python_record(plaintext("", 0, 1)); }, KRO_ERROR_INTEGRITY},
};

class RecordTamper : public ConfiguredTest, public ::testing::WithParamInterface<Tamper> {};

TEST_P(RecordTamper, IsRefusedWithoutData) {
    std::vector<unsigned char> data = {'s', 'e', 'c', 'r', 'e', 't'};
    Sealed good = encrypt(test_key, data);
    ASSERT_EQ(good.rc, KRO_SUCCESS);
    std::vector<unsigned char> bad = GetParam().make(good.bytes);
    // An exact-size heap copy, so that a read past the record shows under ASan.
    auto *copy = static_cast<unsigned char *>(std::malloc(bad.size() ? bad.size() : 1));
    // An empty record still gets a block of one byte, as malloc(0) may return null; the refusal is
    // then about the length and not a missing pointer.
    if (!bad.empty()) std::memcpy(copy, bad.data(), bad.size());
    // Neither starting value is one a refusal may leave, so the checks below show that the call
    // itself cleared both outputs.
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    uint32_t n = 99;
    EXPECT_EQ(dovpi_aes_decrypt(test_key, copy, static_cast<uint32_t>(bad.size()), &out, &n), GetParam().expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
    std::free(copy);
}

INSTANTIATE_TEST_SUITE_P(All, RecordTamper, ::testing::ValuesIn(tamper_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With the pad_4097 case this pins the limit from both sides. The library's own pads end at 4094,
// for one byte of data, so only a record sealed by the tool gets this far.
TEST_F(Record, PythonRecordWithLargestPadDecrypts) {
    // p = 4096 is the largest pad length a reader takes.
    std::vector<unsigned char> rec = python_record(plaintext("xy", 4096, 4096));
    unsigned char *out = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(dovpi_aes_decrypt(test_key, rec.data(), static_cast<uint32_t>(rec.size()), &out, &n), KRO_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), "xy");
    std::free(out);
}

class RecordFiles : public StoreTest {};

TEST_F(RecordFiles, PythonOpensWhatWriteStoresAndWriteReadsWhatPythonSeals) {
    dov_object_attr a = make_attr("obj");
    ASSERT_EQ(kroc_so_create(session_, &a), KRO_SUCCESS);
    const std::string data = "the object's data";
    ASSERT_EQ(kroc_so_write(session_, nullptr, "obj", reinterpret_cast<const unsigned char *>(data.data()),
                            static_cast<uint32_t>(data.size())),
              KRO_SUCCESS);
    int status = 0;
    std::string out = record_tool("open " + key_hex() + " " + aad_hex + " " + file_of("obj").string(), &status);
    ASSERT_EQ(status, 0) << out;
    // The tool prints the data as hex on the first line and the pad length in decimal on the
    // second.
    std::string data_hex = out.substr(0, out.find('\n'));
    EXPECT_EQ(data_hex, to_hex(data.data(), data.size()));
    uint32_t pad = static_cast<uint32_t>(std::stoul(out.substr(out.find('\n') + 1)));
    EXPECT_EQ(data.size() + pad + 32, read_file(file_of("obj")).size());
    // Data of 17 bytes needs a pad of at least 2047, which gives the smallest record of 2096
    // bytes.
    EXPECT_GE(pad, 2064 - data.size());

    // A record sealed by python, with its own pad, replaces the data file.
    const std::string theirs = "sealed elsewhere!";  // same length as the recorded one
    ASSERT_EQ(theirs.size(), data.size());
    // A pad of 77 is far below the 2047 a write would use here. Reading it back shows that the
    // least pad binds the writer and not the reader.
    std::vector<unsigned char> plain = plaintext(theirs, 77, 77);
    status = 0;
    record_tool("seal " + key_hex() + " " + aad_hex + " " + to_hex(plain.data(), plain.size()) + " " +
                    file_of("obj").string(),
                &status);
    ASSERT_EQ(status, 0);
    unsigned char *got = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kroc_so_read(session_, nullptr, "obj", &got, &n), KRO_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), n), theirs);
    std::free(got);
}

// A store made whole by python, as the store has always laid it out: a name
// list, attribute files (version 1, 256 zero bytes, the record) and a data
// file. What stores already on disk hold opens and changes as it did.
TEST_F(RecordFiles, StoreSealedByPythonOpensAndChanges) {
    // A failed ASSERT in here leaves only the lambda; the test itself runs on.
    auto seal_file = [&](const std::string &plain, const fs::path &path) {
        std::vector<unsigned char> p = plaintext(plain, 300, 300);
        int status = 0;
        record_tool("seal " + key_hex() + " " + aad_hex + " " + to_hex(p.data(), p.size()) + " " + path.string(),
                    &status);
        ASSERT_EQ(status, 0);
    };
    // The struct is copied as it lies in memory, so a change to its layout changes these files
    // too. data_len has to match the data file, 11 bytes for "legacy data".
    auto attr_content = [](const std::string &name, uint32_t data_len) {
        dov_object_attr a = make_attr(name, 3, 64);
        a.data_len = data_len;
        std::string c(4 + 256, '\0');
        c[0] = 1;
        return c + std::string(reinterpret_cast<const char *>(&a), sizeof a);
    };
    // Names sit in slots of 32 bytes filled with zeros: "legacy" takes 6 and 26 follow. A name
    // longer than 32 would make the subtraction wrap.
    auto slot = [](const std::string &name) { return name + std::string(32 - name.size(), '\0'); };
    const std::string data = "legacy data";
    seal_file(slot("legacy") + slot("empty"), file_of("testapp", ".namelist"));
    seal_file(attr_content("legacy", static_cast<uint32_t>(data.size())), file_of("legacy", ".kroAttr"));
    // This object gets no data file: with a recorded length of 0 it still has to read as empty and
    // be deletable.
    seal_file(attr_content("empty", 0), file_of("empty", ".kroAttr"));
    seal_file(data, file_of("legacy"));

    dov_object_list *list = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(kroc_so_list(session_, &list, &count), KRO_SUCCESS);
    ASSERT_EQ(count, 2);
    // Enumeration counts from 1, and the first entry is the first slot of the list.
    EXPECT_STREQ(kroc_enumerate_object_attr(list, 1)->name, "legacy");
    EXPECT_EQ(kroc_enumerate_object_attr(list, 1)->type, 3u);
    kroc_so_list_context_free(&list);
    auto read = [&](const char *name) {
        unsigned char *got = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(kroc_so_read(session_, nullptr, name, &got, &n), KRO_SUCCESS) << name;
        std::string s = got ? std::string(reinterpret_cast<char *>(got), n) : "";
        std::free(got);
        return s;
    };
    EXPECT_EQ(read("legacy"), data);
    EXPECT_EQ(read("empty"), "");

    // sizeof counts the closing zero, so 12 bytes replace 11 and the recorded length must change
    // along with the data.
    const unsigned char now[] = "written now";
    ASSERT_EQ(kroc_so_write(session_, nullptr, "legacy", now, sizeof now), KRO_SUCCESS);
    EXPECT_EQ(read("legacy"), std::string(reinterpret_cast<const char *>(now), sizeof now));
    dov_object_attr to = make_attr("renamed");
    // Setting attributes that carry another name renames the object, and its data must follow.
    ASSERT_EQ(kroc_so_set_attr(session_, "legacy", &to), KRO_SUCCESS);
    EXPECT_EQ(read("renamed"), std::string(reinterpret_cast<const char *>(now), sizeof now));
    EXPECT_EQ(kroc_so_delete(session_, nullptr, "empty"), KRO_SUCCESS);
    EXPECT_EQ(kroc_so_delete(session_, nullptr, "renamed"), KRO_SUCCESS);
    // Deleting the last object must also take the name list away and leave no pending file behind.
    EXPECT_TRUE(fs::is_empty(app_dir()));
}

std::string openssl_sha224(const std::string &text) {
    TempDir dir("zarvodov-hash");
    auto path = dir / "in";
    // The text goes through a file so that no quoting or added newline gets into the hash.
    write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
    std::string out = run_command(std::string(ZARVODOV_TEST_OPENSSL) + " dgst -sha224 -r " + path.string());
    // With -r the digest comes first on the line, before a space and the file name.
    return out.substr(0, out.find(' '));
}

class NameHash : public ConfiguredTest {};

TEST_F(NameHash, IsSha224OfNameAndSaltInLowercaseHex) {
    for (const std::string name : {"", "testapp", "testapp.namelist", "x.kroAttr"}) {
        std::string h = name_hash(name);
        EXPECT_EQ(h.size(), 56u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(h, openssl_sha224(name + settings::name_salt)) << name;
    }
    // Only the first 4096 characters count.
    std::string base(4096, 'n');
    // The name is cut before the salt is added, so the salt counts even for the longest names.
    // Names that differ only past character 4096 share a hash.
    EXPECT_EQ(name_hash(base + "tail"), openssl_sha224(base + settings::name_salt));
    EXPECT_EQ(name_hash(base + "tail"), name_hash(base + "other tail"));

    // Starts as a non-null value, so the null found afterwards was set by the refused call.
    char *h = reinterpret_cast<char *>(1);
    EXPECT_EQ(dovpi_hash_name(nullptr, &h), KRO_ERROR_INVALID_PARM);
    EXPECT_EQ(h, nullptr);
}

}  // namespace
}  // namespace dov::test
