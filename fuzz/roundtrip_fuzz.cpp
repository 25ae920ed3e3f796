// roundtrip_fuzz.cpp: bytes in, through the adding path into an archive and
// back out through the extracting path: the bytes out must equal the bytes in.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "harness.h"
#include "ku.h"
#include "pipeline.h"

using namespace ku;

namespace {

constexpr size_t kMaxFile = 1 << 16;  // a repeated input stops growing here

void put_file(const char* name, const std::string& data) {
    FILE* f = fopen(name, "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) abort();
}

std::string get_file(const char* name) {
    std::string data;
    FILE* f = fopen(name, "rb");
    if (!f) abort();
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) data.append(block, n);
    fclose(f);
    return data;
}

}  // namespace

// The scratch folder becomes the working folder on the first input, so that a
// -jobs parent, which runs none, starts its jobs from where it was started.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    harness::absolute_arguments(argc, argv);
    make_crctable();
    return 0;
}

// Input: one control byte, then the file's bytes. The control byte's low 3
// bits repeat the bytes 2^k times (up to 64 KiB), so that long inputs with
// long matches, many blocks and window wrap-around are cheap to reach; its top
// bit splits them into two files, added as two members of one archive (the
// encoder's window then carries over from the first member to the second).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool in_scratch = false;
    if (!in_scratch) {
        harness::enter_scratch("/tmp/ku-roundtrip-fuzz.XXXXXX");
        in_scratch = true;
    }
    if (size == 0) return 0;
    const uint8_t control = data[0];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string content = body;
    for (int k = 0; k < (control & 7) && !body.empty() && content.size() * 2 <= kMaxFile; k++) content += content;

    std::vector<std::string> files;
    if (control & 0x80) {
        files.push_back(content.substr(0, content.size() / 2));
        files.push_back(content.substr(content.size() / 2));
    } else {
        files.push_back(content);
    }
    const char* names[] = {"F0", "F1"};

    try {
        outfile = fopen("T.KUH", "w+b");
        if (!outfile) abort();
        for (size_t m = 0; m < files.size(); m++) {
            put_file(names[m], files[m]);
            run_status = 0;
            // One member alone through the adding pipeline with no workers,
            // as a run one at a time adds it.
            AddingPipeline pipeline(0, nullptr);
            pipeline.give(names[m], names[m], false);
            const char* name = names[m];
            if (pipeline.add_next([name](const AddJob&) { set_member_name(name); }) != 1 || run_status != 0) abort();
        }
        putc(0, outfile);
        if (fflush(outfile) != 0 || ferror(outfile)) abort();
        fclose(outfile);
        outfile = nullptr;
        for (const char* n : names) unlink(n);

        arcfile = fopen("T.KUH", "rb");
        if (!arcfile) abort();
        auto decoder = std::make_unique<Decoder>();  // the extraction run's
        for (size_t m = 0; m < files.size(); m++) {
            if (read_header() != 1) abort();
            if (strcmp(member_name(), names[m]) != 0) abort();
            extract(*decoder, 1);
            if (run_status != 0) abort();  // a CRC error
            if (get_file(names[m]) != files[m]) abort();
        }
        if (read_header() != 0) abort();
        fclose(arcfile);
        arcfile = nullptr;
    } catch (const FatalError&) {
        abort();  // the round trip never meets a fatal error
    }
    harness::empty_directory();
    return 0;
}
