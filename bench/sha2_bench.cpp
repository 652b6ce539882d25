// Throughput of SHA-256 on both compression paths and of SHA-512, at the sizes the relay sees:
// a 64-byte digest input, a typical serialised event (~500 bytes) and a large 1 MiB payload.
#include <benchmark/benchmark.h>

#include <vector>

#include "utils.h"
#include "internal.h"

namespace {

// Fills a repeatable pattern, each byte being (i * 131 + 7) mod 256: 7, 138, then 269 - 256 = 13.
// Every run and both SHA-256 paths thus hash the same bytes.
std::vector<unsigned char> input_of(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

// The path switch outlives the call, so it is set before the loop and put back to false at the
// end. False only lifts the forcing, so sha256_accelerated() is asked too; otherwise a CPU without
// the extensions would report portable figures under the other name.
void run_sha256(benchmark::State &state, bool portable) {
    sha256_force_portable(portable);
    if (!portable && !sha256_accelerated()) {
        sha256_force_portable(false);
        state.SkipWithError("CPU has no SHA extensions");
        return;
    }
    const std::vector<unsigned char> in = input_of(static_cast<size_t>(state.range(0)));
    unsigned char out[32];
    for (auto _ : state) {
        // The digest is never read, so these two calls keep the compiler from dropping the hash or
        // its writes to out.
        benchmark::DoNotOptimize(nostr_sha256(in.data(), in.size(), out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    sha256_force_portable(false);
}

void BM_Sha256Portable(benchmark::State &state) { run_sha256(state, true); }
void BM_Sha256ShaExtensions(benchmark::State &state) { run_sha256(state, false); }

void BM_Sha512(benchmark::State &state) {
    const std::vector<unsigned char> in = input_of(static_cast<size_t>(state.range(0)));
    unsigned char out[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(nostr_sha512(in.data(), in.size(), out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_Sha256Portable)->Arg(64)->Arg(500)->Arg(1 << 20);
BENCHMARK(BM_Sha256ShaExtensions)->Arg(64)->Arg(500)->Arg(1 << 20);
BENCHMARK(BM_Sha512)->Arg(64)->Arg(500)->Arg(1 << 20);
