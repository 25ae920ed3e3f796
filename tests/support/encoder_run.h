// encoder_run.h: ku's encoder run in this process on one member, for the tests
// and the benchmarks (a header alone: the benchmarks link no test support).
#pragma once

#include <cstdio>
#include <string>

#include "compressor.h"
#include "ku.h"

using namespace ku;

namespace kutest {

// Runs encode on cs from in to out as the adding path does: the sizes, the
// cut-off flag and the CRC start from zero; cs keeps its streams set.
inline void run_encoder(Compressor& cs, FILE* in, FILE* out) {
    cs.start(in, out);
    cs.encode();
}

// Marks kept in *text rather than written to standard error, as a member
// compressed ahead keeps them.
inline Marks marks_into(std::string* text) {
    return Marks{[](void* to, const char* t, size_t length) { static_cast<std::string*>(to)->append(t, length); },
                 text};
}

// The compressed data of input as a new compressor writes it (cut off where it
// stops paying, with unpackable set). Progress marks go to standard error.
inline std::string compress(const std::string& input) {
    make_crctable();
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    rewind(in);
    Compressor cs;
    run_encoder(cs, in, out);
    std::string data(cs.bits.compsize, '\0');
    rewind(out);
    data.resize(fread(data.data(), 1, data.size(), out));
    fclose(in);
    fclose(out);
    return data;
}

}  // namespace kutest
