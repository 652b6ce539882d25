// The cost of a BIP-39 seed (PBKDF2-HMAC-SHA512, 2048 iterations, one 64-byte block), the slowest
// call of the crypto unit, and of the HMAC-SHA512 that BIP-32 runs once per derivation step.
#include <benchmark/benchmark.h>

#include "utils.h"

namespace {

const char SENTENCE[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

void BM_Bip39Seed(benchmark::State &state) {
    unsigned char seed[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(nostr_bip39_mnemonic_to_seed(SENTENCE, "TREZOR", seed, sizeof seed));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Bip39Seed)->Unit(benchmark::kMillisecond);

void BM_HmacSha512(benchmark::State &state) {
    unsigned char key[32] = {1}, message[37] = {2}, out[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(nostr_hmac_sha512(key, sizeof key, message, sizeof message, out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HmacSha512);

} // namespace
