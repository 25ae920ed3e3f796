// encode_bench.cpp: speed of compressing one member (text-like bytes, a 4-letter
// alphabet, noise that is cut off and stored, a long run of one byte) and of many small ones.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "compressor.h"
#include "encoder_run.h"
#include "inputs.h"
#include "ku.h"

using namespace ku;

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

// 2000 members of 200 to 600 text-like bytes, one after the other through one
// compressor, as one thread adds a folder of small files: the cost each member
// pays to start, beside that of its bytes.
void BM_EncodeSmallMembers(benchmark::State& state) {
    const std::string input = make_input(bench_inputs::words, 1 << 20);
    std::mt19937 rng(7);
    std::vector<std::string> members;
    size_t bytes = 0;
    for (size_t at = 0; members.size() < 2000; at = (at + 509) % (input.size() - 600)) {
        members.push_back(input.substr(at, 200 + rng() % 401));
        bytes += members.back().size();
    }
    make_crctable();
    FILE* null = fopen("/dev/null", "wb");
    FILE* err = freopen("/dev/null", "w", stderr);  // the progress marks
    (void)err;
    Compressor cs;
    for (auto _ : state) {
        for (std::string& m : members) {
            FILE* in = fmemopen(m.data(), m.size(), "rb");
            kutest::run_encoder(cs, in, null);
            benchmark::DoNotOptimize(cs.bits.compsize);
            fclose(in);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    fclose(null);
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSmallMembers)->Unit(benchmark::kMillisecond);
