// encoder_run.h: ku's encoder run in this process on one member, for the tests
// and the benchmarks (a header alone: the benchmarks link no test support).
#pragma once

#include <cstdio>
#include <string>

#include "ku.h"

namespace kutest {

// Runs encode from in to out as the adding path does: the sizes, the cut-off
// flag and the CRC start from zero; infile and outfile are left set.
inline void run_encoder(FILE* in, FILE* out) {
    infile = in;
    outfile = out;
    compsize = origsize = 0;
    unpackable = 0;
    crc = 0;
    encode();
}

// The compressed data of input as the encoder writes it (cut off where it
// stops paying, with unpackable set). Progress marks go to standard error.
inline std::string compress(const std::string& input) {
    make_crctable();
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    rewind(in);
    run_encoder(in, out);
    std::string data(compsize, '\0');
    rewind(out);
    data.resize(fread(data.data(), 1, data.size(), out));
    fclose(in);
    fclose(out);
    infile = outfile = nullptr;
    return data;
}

}  // namespace kutest
