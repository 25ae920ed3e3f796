// encode_bench.cpp: speed of compressing one member: text-like bytes, a
// 4-letter alphabet, noise (cut off and stored) and a long run of one byte.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "compressor.h"
#include "encoder_run.h"
#include "inputs.h"
#include "ku.h"

namespace {

using bench_inputs::make_input;

void BM_Encode(benchmark::State& state) {
    const std::string input = make_input(static_cast<int>(state.range(0)), 1 << 20);
    make_crctable();
    FILE* in = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    FILE* null = fopen("/dev/null", "wb");
    FILE* err = freopen("/dev/null", "w", stderr);  // the progress marks
    (void)err;
    Compressor cs;
    for (auto _ : state) {
        rewind(in);
        kutest::run_encoder(cs, in, null);
        benchmark::DoNotOptimize(cs.bits.compsize);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
    fclose(in);
    fclose(null);
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
