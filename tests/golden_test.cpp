// golden_test.cpp: the reference run of ku a over the golden files gives the
// reference archive and console bytes, and that archive extracts and prints back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "members.h"
#include "testutil.h"

namespace {

using kutest::Bytes;

// The names are split at white space, so a name in ORDER cannot contain a space. Their order
// matters: it is the order of the arguments, and the order in which the printed contents are
// joined.
std::vector<std::string> golden_order() {
    std::istringstream in(kutest::read_file(kutest::testdata("golden/ORDER")));
    std::vector<std::string> names;
    std::string name;
    while (in >> name) names.push_back(name);
    return names;
}

// Where an archive offset falls: "member NAME (METHOD), header byte 5" or
// "member NAME (METHOD), data byte 1234", or "end marker" / "past the end".
std::string place_of(const Bytes& arc, size_t offset) {
    // members_in sets this to the offset where its walk over the members ended.
    size_t stop = 0;
    for (const kutest::FoundMember& m : kutest::members_in(arc, &stop)) {
        const std::string member = "member " + m.name + " (" + m.method + ")";
        // With at 0, data 30 and compsize 100, offset 5 is header byte 5 and offset 40 is data
        // byte 10; offset 130 goes on to the next member.
        if (offset < m.data) return member + ", header byte " + std::to_string(offset - m.at);
        if (offset < m.data + m.compsize) return member + ", data byte " + std::to_string(offset - m.data);
    }
    return offset == stop ? "end marker" : "past the members";
}

TEST(Golden, OneRunMakesTheReferenceArchiveAndMessages) {
    kutest::ScratchDir dir;
    std::vector<std::string> args{"a", "GOLDEN.KUH"};
    for (const auto& name : golden_order()) {
        kutest::write_file(dir / name, kutest::read_file(kutest::testdata("golden/files/" + name)));
        args.push_back(name);
    }
    // The command, the archive name and 14 files. A missing or shortened ORDER stops the test here
    // instead of giving a puzzling difference later.
    ASSERT_EQ(args.size(), 16u);

    kutest::RunResult r = kutest::run_ku(args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    const Bytes expected_err = kutest::read_file(kutest::testdata("golden/GOLDEN.err"));
    EXPECT_TRUE(r.err == expected_err) << "standard error:\n" << r.err << "\nexpected:\n" << expected_err;

    ASSERT_TRUE(kutest::file_exists(dir / "GOLDEN.KUH"));
    const Bytes got = kutest::read_file(dir / "GOLDEN.KUH");
    const Bytes want = kutest::read_file(kutest::testdata("golden/GOLDEN.KUH"));
    if (got != want) {
        // Ends at the first differing byte, or at the shorter length when one archive is the
        // beginning of the other.
        size_t k = 0;
        while (k < got.size() && k < want.size() && got[k] == want[k]) k++;
        ADD_FAILURE() << "archives differ first at offset " << k << ", in the reference " << place_of(want, k)
                      << "; in ours " << place_of(got, k) << "; sizes " << got.size() << " and " << want.size()
                      << " (ours, reference)";
    }
}

// Starts from the stored reference archive, not from one packed here, so the result does not
// depend on the test above.
TEST(Golden, ReferenceArchiveExtractsAndPrintsEveryFile) {
    const auto names = golden_order();
    kutest::ScratchDir out;
    kutest::write_file(out / "GOLDEN.KUH", kutest::read_file(kutest::testdata("golden/GOLDEN.KUH")));
    kutest::RunResult r = kutest::run_ku({"x", "GOLDEN"}, out.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("CRC error"), std::string::npos);
    std::string all;
    for (const auto& n : names) {
        const auto original = kutest::read_file(kutest::testdata("golden/files/" + n));
        EXPECT_TRUE(kutest::read_file(out / n) == original) << n;
        // Joined in the order of ORDER, which must also be the order of the members for the
        // comparison with p to hold.
        all += original;
    }
    r = kutest::run_ku({"p", "GOLDEN"}, out.path());
    EXPECT_EQ(r.status, 0);
    // Standard output must hold the files' bytes and nothing else, so no heading or count may
    // appear there.
    EXPECT_TRUE(r.out == all);
}

}  // namespace
