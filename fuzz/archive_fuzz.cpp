// archive_fuzz.cpp: feeds arbitrary bytes as a whole archive to the member walk
// with command x, extracting into a scratch directory that is emptied each run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "harness.h"
#include "io_seam.h"
#include "ku.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    harness::absolute_arguments(argc, argv);
    harness::enter_scratch("/tmp/ku-archive-fuzz.XXXXXX");
    // A prompt for a new name reads end of input: "Not extracted".
    if (!freopen("/dev/null", "r", stdin)) abort();
    make_crctable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    seam::error_exit = harness::throw_exit;
    arcfile = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!arcfile) return 0;
    try {
        while (read_header()) {
            // A member may claim up to 4 GiB of output: the walk extracts at
            // most 256 KiB of it, so that the disk does not fill (a file-size
            // limit would also cut the fuzzer's own log short).
            if (origsize > (1u << 18)) origsize = 1u << 18;
            extract(1);
        }
    } catch (const harness::FatalExit&) {
    }
    if (outfile && outfile != stdout) fclose(outfile);
    outfile = nullptr;
    fclose(arcfile);
    arcfile = nullptr;
    harness::empty_directory();
    return 0;
}
