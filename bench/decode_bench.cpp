// decode_bench.cpp: speed of decoding one compressed member in pieces of 8192
// bytes, from text-like bytes and a 4-letter alphabet compressed by ku itself,
// and from a file named by KU_BENCH_FILE when it is set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "decoder.h"
#include "encoder_run.h"
#include "inputs.h"
#include "ku.h"

using namespace ku;

namespace {

using bench_inputs::make_input;

void decode_all(benchmark::State& state, const std::string& input) {
    FILE* err = freopen("/dev/null", "w", stderr);  // the encoder's progress marks
    (void)err;
    const std::string packed = kutest::compress(input);
    FILE* arc = tmpfile();
    fwrite(packed.data(), 1, packed.size(), arc);
    auto d = std::make_unique<Decoder>();  // one for the run, as extraction makes
    static uint8_t piece[BUFFER_SIZE];
    for (auto _ : state) {
        rewind(arc);
        d->decode_start(arc, static_cast<uint32_t>(packed.size()));
        for (size_t left = input.size(); left != 0;) {
            uint16_t n = static_cast<uint16_t>(left < BUFFER_SIZE ? left : BUFFER_SIZE);
            d->decode(n, piece);
            crc = 0;
            update_crc(piece, n);
            left -= n;
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
    fclose(arc);
}

void BM_Decode(benchmark::State& state) { decode_all(state, make_input(static_cast<int>(state.range(0)), 1 << 22)); }

// The bytes of the file named by KU_BENCH_FILE.
void BM_DecodeFile(benchmark::State& state) {
    const char* name = getenv("KU_BENCH_FILE");
    FILE* f = name ? fopen(name, "rb") : nullptr;
    if (!f) {
        state.SkipWithError("KU_BENCH_FILE names no readable file");
        return;
    }
    std::string input;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) input.append(chunk, n);
    fclose(f);
    decode_all(state, input);
}

}  // namespace

BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFile)->Unit(benchmark::kMillisecond);
