// golden_test.cpp: the reference run of ku a over the golden files gives the
// reference archive and console bytes, and that archive extracts and prints
// back every file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "testutil.h"

using kutest::run_ku;

namespace {

std::vector<std::string> golden_order() {
    std::ifstream in(kutest::testdata("golden/ORDER"));
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

TEST(Golden, AddMakesTheReferenceArchiveAndItComesBack) {
    kutest::ScratchDir dir;
    const auto names = golden_order();
    ASSERT_EQ(names.size(), 14u);
    for (const auto& n : names) kutest::write_file(dir / n, kutest::read_file(kutest::testdata("golden/files/" + n)));
    std::vector<std::string> args{"a", "GOLDEN.KUH"};
    args.insert(args.end(), names.begin(), names.end());
    auto r = run_ku(args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kutest::read_file(kutest::testdata("golden/GOLDEN.err")));
    ASSERT_EQ(kutest::read_file(dir / "GOLDEN.KUH"), kutest::read_file(kutest::testdata("golden/GOLDEN.KUH")));

    kutest::ScratchDir out;
    kutest::write_file(out / "GOLDEN.KUH", kutest::read_file(kutest::testdata("golden/GOLDEN.KUH")));
    r = run_ku({"x", "GOLDEN"}, out.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("CRC error"), std::string::npos);
    std::string all;
    for (const auto& n : names) {
        const auto original = kutest::read_file(kutest::testdata("golden/files/" + n));
        EXPECT_EQ(kutest::read_file(out / n), original) << n;
        all += original;
    }
    r = run_ku({"p", "GOLDEN"}, out.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, all);
}

}  // namespace
