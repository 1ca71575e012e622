// One login through Linux-PAM (pam_wrapper) with pam_kyo against the
// stand-in authentication service, beside the same login with pam_matrix
// (a password file) in the same stack: a login takes milliseconds, not the
// second that a first empty read used to cost. Runs in its own mount
// namespace (tmpfs on /tmp and /var/log), as root.
#include <benchmark/benchmark.h>
#include <kyo_authd.h>
#include <pam_harness.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

void login_qel(benchmark::State &state) {
    for (auto _ : state) {
        if (kyo::test::login("alice", "secret") != PAM_SUCCESS) {
            state.SkipWithError("pam_kyo refused the login");
            return;
        }
    }
}

void login_matrix(benchmark::State &state) {
    for (auto _ : state) {
        if (kyo::test::login("alice", "secret", kyo::test::kMatrixService) != PAM_SUCCESS) {
            state.SkipWithError("pam_matrix refused the login");
            return;
        }
    }
}

}  // namespace

BENCHMARK(login_qel)->Name("login:qel")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(login_matrix)->Name("login:pam_matrix")->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char **argv) {
    kyo::test::restart_with_pam_wrapper(argv);
    std::string err = kyo::test::enter_private_paths(std::string("alice:secret:") +
                                                     kyo::test::kMatrixService);
    if (!err.empty()) {
        std::fprintf(stderr, "pam_bench: %s (run as root)\n", err.c_str());
        return 1;
    }
    kyo::authd::Options options;
    options.record = false;  // thousands of logins: nobody reads the records
    auto server = std::make_unique<kyo::authd::Server>(options);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
