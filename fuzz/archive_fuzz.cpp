// archive_fuzz.cpp: feeds arbitrary bytes as a whole archive to the member walk
// with command x (each header read also parsed where it stands), extracting into a scratch folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "decoder.h"
#include "harness.h"
#include "ku.h"

using namespace ku;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    harness::absolute_arguments(argc, argv);
    harness::enter_scratch("/tmp/ku-archive-fuzz.XXXXXX");
    // A prompt for a new name reads end of input: "Not extracted".
    if (!freopen("/dev/null", "r", stdin)) abort();
    make_crctable();
    return 0;
}

namespace {

// read_header, checked against the parse of the same bytes where they stand
// in the input (as command r's look ahead reads them): both must see the same
// end marker, the same member, or a header that ends the run.
int read_walk_and_ahead(const uint8_t* data, size_t size) {
    const long at = ftell(arcfile);
    const size_t from = at >= 0 && static_cast<size_t>(at) < size ? static_cast<size_t>(at) : size;
    const ParsedHeader ahead = parse_header(data + from, size - from);
    const bool stops = ahead.is != HeaderIs::member && ahead.is != HeaderIs::end_marker;
    int got = 0;
    try {
        got = read_header();
    } catch (const FatalError&) {
        if (!stops) abort();
        throw;
    }
    if (stops || (got == 0) != (ahead.is == HeaderIs::end_marker)) abort();
    if (got == 1 && (ahead.size != headersize || ahead.compsize != compsize || ahead.origsize != origsize ||
                     ahead.crc != file_crc || ahead.name != member_name()))
        abort();
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    arcfile = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!arcfile) return 0;
    auto decoder = std::make_unique<Decoder>();  // the run's, as the walk makes one
    try {
        while (read_walk_and_ahead(data, size)) {
            // A member may claim up to 4 GiB of output: the walk extracts at
            // most 256 KiB of it, so that the disk does not fill (a file-size
            // limit would also cut the fuzzer's own log short).
            if (origsize > (1u << 18)) origsize = 1u << 18;
            extract(*decoder, 1);
        }
    } catch (const FatalError&) {
    }
    if (outfile && outfile != stdout) fclose(outfile);
    outfile = nullptr;
    fclose(arcfile);
    arcfile = nullptr;
    harness::empty_directory();
    return 0;
}
