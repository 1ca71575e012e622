// The secure store against what a user would write by hand: EVP AES-256-GCM of
// the same bytes in a buffer it does not clear first, stored with the store's
// own system calls: an object's write reads its encrypted attribute file,
// then replaces the data file and the attribute file (each a private
// temporary file in the checked directory, written, synced, renamed over the
// old one, then the directory synced); a read reads the attribute file and
// the data file. (The store writes the new data file beside the old one and
// renames it in after the attribute file, so that a process that dies
// between them loses nothing: by hand, that rename is left out.) The cases
// that reach the disk run on wall time.
// `openssl speed -evp aes-256-gcm -bytes 1048576` gives the cipher's own limit.
#include <zarvodov/zarvodov.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t mib = 1 << 20;
const unsigned char aad[20] = {1, 2, 3};

uint32_t bench_identity(char *buffer) {
    std::strcpy(buffer, "02:00:00:00:00:01\n");
    return KRO_SUCCESS;
}
int quiet(uint32_t, const char *, va_list) { return 1; }

// One configured store in a scratch directory for the whole run.
struct Store {
    Store() {
        char tmpl[] = "/tmp/zarvodov-bench.XXXXXX";
        dir = mkdtemp(tmpl);
        dov_config cfg{};
        std::snprintf(cfg.storage_dir, sizeof cfg.storage_dir, "%s/store", dir.c_str());
        cfg.debug = quiet;
        cfg.identity_read = bench_identity;
        dov_initialize(&cfg);
        cred.type = DOV_CREDENTIAL_PASSWORD;
        std::strcpy(cred.part1, "bench");
        std::strcpy(cred.part2, "password");
    }
    ~Store() {
        logout();
        dov_uninitialize();
        fs::remove_all(dir);
    }
    void login(const char *app) {
        logout();
        kroc_init_context(&ctx, app, nullptr);
        kroc_app_login(ctx, nullptr, &cred, &session);
    }
    void logout() {
        if (session) kroc_app_logout(&session);
        if (ctx) kroc_delete_context(&ctx);
    }
    fs::path dir;
    dov_credential cred{};
    dov_context *ctx = nullptr;
    dov_session *session = nullptr;
};

Store &store() {
    static Store s;
    return s;
}

std::vector<unsigned char> payload(size_t n) {
    std::vector<unsigned char> v(n);
    RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

// Bytes as malloc gives them: the store does not clear what it overwrites.
struct Bytes {
    explicit Bytes(size_t n = 0) : data(new unsigned char[n]), size(n) {}
    std::unique_ptr<unsigned char[]> data;
    size_t size;
};

// By hand: AES-256-GCM with a random IV, the record being ciphertext, IV, tag.
Bytes gcm_seal(const unsigned char *key, const unsigned char *plain, size_t n) {
    Bytes out(n + 28);
    unsigned char *iv = out.data.get() + n;
    RAND_bytes(iv, 12);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(c, nullptr, &len, aad, sizeof aad);
    EVP_EncryptUpdate(c, out.data.get(), &len, plain, static_cast<int>(n));
    EVP_EncryptFinal_ex(c, out.data.get() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data.get() + n + 12);
    EVP_CIPHER_CTX_free(c);
    return out;
}

Bytes gcm_seal(const unsigned char *key, const std::vector<unsigned char> &plain) {
    return gcm_seal(key, plain.data(), plain.size());
}

// Decrypts the record in place, as the store does; rec keeps the plain text.
bool gcm_open(const unsigned char *key, Bytes &rec) {
    const size_t n = rec.size - 28;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, rec.data.get() + n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, rec.data.get() + n + 12);
    EVP_DecryptUpdate(c, nullptr, &len, aad, sizeof aad);
    EVP_DecryptUpdate(c, rec.data.get(), &len, rec.data.get(), static_cast<int>(n));
    bool ok = EVP_DecryptFinal_ex(c, rec.data.get() + len, &len) == 1;
    EVP_CIPHER_CTX_free(c);
    rec.size = n;
    return ok;
}

// The directory of a file, opened and checked as the store checks it.
int open_dir(const fs::path &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) std::abort();
    return fd;
}

void write_replace(const fs::path &path, const Bytes &bytes) {
    const int dir = open_dir(path.parent_path());
    const std::string temp = "." + path.filename().string() + ".tmp";
    int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.data.get(), bytes.size) != static_cast<ssize_t>(bytes.size))
        std::abort();
    fsync(fd);
    close(fd);
    renameat(dir, temp.c_str(), dir, path.filename().c_str());
    fsync(dir);
    close(dir);
}

Bytes read_whole(const fs::path &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) std::abort();  // the store looks before it opens
    const int dir = open_dir(path.parent_path());
    int fd = openat(dir, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) std::abort();
    Bytes v(static_cast<size_t>(st.st_size));
    if (read(fd, v.data.get(), v.size) != static_cast<ssize_t>(v.size)) std::abort();
    close(fd);
    close(dir);
    return v;
}

// An object by hand: its data file and an encrypted attribute file of the
// store's attribute size, which every write updates.
struct HandObject {
    explicit HandObject(const fs::path &dir) : data(dir / "by_hand"), attr(dir / "by_hand.attr") {
        fs::create_directories(dir);
        std::vector<unsigned char> a(sizeof(dov_object_attr), 0);
        write_replace(attr, gcm_seal(key, a));
    }
    bool read_attr(Bytes &plain) const {
        plain = read_whole(attr);
        return gcm_open(key, plain);
    }
    unsigned char key[32] = {1};
    fs::path data;
    fs::path attr;
};

void encrypt_qel(benchmark::State &state) {
    Store &s = store();
    s.login("benchapp");
    auto data = payload(mib);
    for (auto _ : state) {
        unsigned char *rec = nullptr;
        uint32_t len = 0;
        dovpi_aes_encrypt(s.session->key, data.data(), mib, &rec, &len);
        benchmark::DoNotOptimize(rec);
        std::free(rec);
    }
    state.SetBytesProcessed(state.iterations() * mib);
}

void encrypt_evp(benchmark::State &state) {
    auto data = payload(mib);
    unsigned char key[32] = {1};
    for (auto _ : state) benchmark::DoNotOptimize(gcm_seal(key, data));
    state.SetBytesProcessed(state.iterations() * mib);
}

void object_setup(Store &s) {
    s.login("benchapp");
    dov_object_attr a{};
    a.max_size = mib;
    a.type = 1;
    std::strcpy(a.name, "obj");
    kroc_so_create(s.session, &a);
}

void write_qel(benchmark::State &state) {
    Store &s = store();
    object_setup(s);
    auto data = payload(mib);
    for (auto _ : state)
        if (kroc_so_write(s.session, nullptr, "obj", data.data(), mib) != KRO_SUCCESS) state.SkipWithError("write");
    state.SetBytesProcessed(state.iterations() * mib);
}

void write_evp_by_hand(benchmark::State &state) {
    auto data = payload(mib);
    HandObject obj(store().dir / "by_hand_write");
    Bytes attr;
    for (auto _ : state) {
        if (!obj.read_attr(attr)) state.SkipWithError("attributes");
        write_replace(obj.data, gcm_seal(obj.key, data));
        write_replace(obj.attr, gcm_seal(obj.key, attr.data.get(), attr.size));
    }
    state.SetBytesProcessed(state.iterations() * mib);
}

void read_qel(benchmark::State &state) {
    Store &s = store();
    object_setup(s);
    auto data = payload(mib);
    kroc_so_write(s.session, nullptr, "obj", data.data(), mib);
    for (auto _ : state) {
        unsigned char *out = nullptr;
        uint32_t n = 0;
        if (kroc_so_read(s.session, nullptr, "obj", &out, &n) != KRO_SUCCESS) state.SkipWithError("read");
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * mib);
}

void read_evp_by_hand(benchmark::State &state) {
    auto data = payload(mib);
    HandObject obj(store().dir / "by_hand_read");
    write_replace(obj.data, gcm_seal(obj.key, data));
    Bytes attr;
    for (auto _ : state) {
        Bytes plain;
        if (!obj.read_attr(attr) || !gcm_open(obj.key, plain = read_whole(obj.data)))
            state.SkipWithError("open");
    }
    state.SetBytesProcessed(state.iterations() * mib);
}

void login_qel(benchmark::State &state) {
    Store &s = store();
    s.logout();
    for (auto _ : state) s.login("benchapp");
}

// A login to an application whose directory holds 20,000 files: the login
// reads the directory once for the temporary files of killed writers.
void login_20000_files_qel(benchmark::State &state) {
    Store &s = store();
    s.login("bigapp");
    const fs::path dir = s.dir / "store" / "1" / s.session->dir_name;
    for (int i = 0; i < 20000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%056x", i);
        int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) state.SkipWithError("file");
        close(fd);
    }
    s.logout();
    for (auto _ : state) s.login("bigapp");
}

void login_openssl_pbkdf2(benchmark::State &state) {
    const char password[] = "bench02:00:00:00:00:01\npassword";
    const unsigned char salt[16] = {0xa7, 0x4e, 0xc9, 0x2e};
    unsigned char key[64];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(password, sizeof password - 1, salt, sizeof salt, 4096, EVP_sha1(), 64, key);
        benchmark::DoNotOptimize(key);
    }
}

// 1000 objects in a new application: each create rewrites the whole name list.
void create_1000_qel(benchmark::State &state) {
    Store &s = store();
    static int round = 0;  // a new application in every repetition too
    for (auto _ : state) {
        state.PauseTiming();
        s.login(("bench" + std::to_string(round++)).c_str());
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) {
            dov_object_attr a{};
            a.max_size = 64;
            a.type = 1;
            std::snprintf(a.name, sizeof a.name, "object%d", i);
            if (kroc_so_create(s.session, &a) != KRO_SUCCESS) state.SkipWithError("create");
        }
    }
}

// By hand: 1000 encrypted attribute-sized files, no list.
void create_1000_evp_by_hand(benchmark::State &state) {
    unsigned char key[32] = {1};
    auto attr = payload(12688);
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = store().dir / ("by_hand" + std::to_string(round++));
        fs::create_directories(dir);
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i)
            write_replace(dir / ("object" + std::to_string(i)), gcm_seal(key, attr));
    }
}

}  // namespace

BENCHMARK(encrypt_qel)->Name("encrypt_1MiB:qel")->Unit(benchmark::kMicrosecond);
BENCHMARK(encrypt_evp)->Name("encrypt_1MiB:evp")->Unit(benchmark::kMicrosecond);
BENCHMARK(write_qel)->Name("write_1MiB:qel")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(write_evp_by_hand)->Name("write_1MiB:evp_by_hand")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(read_qel)->Name("read_1MiB:qel")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(read_evp_by_hand)->Name("read_1MiB:evp_by_hand")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(login_qel)->Name("login:qel")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(login_20000_files_qel)->Name("login_20000_files:qel")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(login_openssl_pbkdf2)->Name("login:openssl_pbkdf2")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(create_1000_qel)->Name("create_1000:qel")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(create_1000_evp_by_hand)->Name("create_1000:evp_by_hand")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
