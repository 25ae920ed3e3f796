// package_test.cpp: builds the Debian package from this build tree, unpacks it,
// runs the ku it carries and lintian on it; checks cmake --install and the manual page.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using kutest::Bytes;
using kutest::run_program;
using kutest::RunResult;
using kutest::ScratchDir;

std::string dirname_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The build tree ku was built in: the directory of KU_BINARY, or its parent
// for a generator that puts programs into a per-configuration folder.
std::string build_dir() {
    std::string dir = dirname_of(KU_BINARY);
    if (!kutest::file_exists(dir + "/CMakeCache.txt")) dir = dirname_of(dir);
    return dir;
}

// A tool the build tree was configured with (an INTERNAL entry of its cache,
// such as CMAKE_CPACK_COMMAND), so the test uses the same CMake release.
std::string cached_tool(const std::string& entry) {
    Bytes cache;
    try {
        cache = kutest::read_file(build_dir() + "/CMakeCache.txt");
    } catch (...) {
        return "";
    }
    const std::string key = "\n" + entry + ":INTERNAL=";
    size_t at = cache.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    std::string path = cache.substr(at, cache.find('\n', at) - at);
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

bool on_path(const std::string& program) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : std::string(".");
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Every regular file below root, as paths relative to it, sorted.
void collect_files(const std::string& root, const std::string& rel, std::vector<std::string>& files) {
    for (const auto& name : kutest::list_dir(rel.empty() ? root : root + "/" + rel)) {
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + child).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collect_files(root, child, files);
        } else {
            files.push_back(child);
        }
    }
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Builds ku's Debian package into dir with cpack; gives the .deb's path, or ""
// after recording a failure.
std::string build_package(const ScratchDir& dir) {
    std::string cpack = cached_tool("CMAKE_CPACK_COMMAND");
    RunResult o = run_program({cpack, "-G", "DEB", "--config", build_dir() + "/CPackConfig.cmake", "-B", dir / "out"},
                              dir.path());
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    std::string deb;
    for (const auto& name : kutest::list_dir(dir / "out")) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) {
            EXPECT_TRUE(deb.empty()) << "more than one package: " << name;
            deb = dir / "out/" + name;
        }
    }
    EXPECT_FALSE(deb.empty()) << "cpack made no .deb";
    return deb;
}

// The skip conditions of the package tests, empty when everything is there.
std::string missing_packaging_tools() {
    if (cached_tool("CMAKE_CPACK_COMMAND").empty()) return "cpack not found";
    if (!kutest::file_exists(build_dir() + "/CPackConfig.cmake")) return "the build tree has no CPackConfig.cmake";
    if (!on_path("dpkg") || !on_path("dpkg-deb")) return "dpkg not found";
    return "";
}

const Bytes kText =
    "Here is a small text with a line that comes back.\n"
    "Here is a small text with a line that comes back.\n"
    "Here is a small text with a line that comes back, once more.\n";

Bytes some_bytes() {
    Bytes b;
    for (int i = 0; i < 700; i++) b.push_back(static_cast<char>((i * 37 + i / 7) & 0xFF));
    return b;
}

// The installed program makes an archive of two files, lists it, and gives
// the same two files back when extracting in another directory.
void round_trip(const std::string& ku) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    kutest::write_file(dir / "src/ONE.TXT", kText);
    kutest::write_file(dir / "src/TWO.BIN", some_bytes());

    RunResult add = run_program({ku, "a", "BOOKS", "ONE.TXT", "TWO.BIN"}, dir / "src");
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "");
    ASSERT_TRUE(kutest::file_exists(dir / "src/BOOKS.KUH"));

    RunResult list = run_program({ku, "l", "BOOKS"}, dir / "src");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("ONE.TXT"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("TWO.BIN"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  2 files"), std::string::npos) << list.out;
    EXPECT_EQ(list.err, "");

    RunResult extract = run_program({ku, "x", "../src/BOOKS.KUH"}, dir / "dst");
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(kutest::list_dir(dir / "dst"), (std::vector<std::string>{"ONE.TXT", "TWO.BIN"}));
    EXPECT_EQ(kutest::read_file(dir / "dst/ONE.TXT"), kText);
    EXPECT_EQ(kutest::read_file(dir / "dst/TWO.BIN"), some_bytes());
}

// The contents of a gzip file, checked to carry no file name and no time
// stamp (gzip -n), so that the same text always gives the same package.
Bytes gunzipped_reproducible(const std::string& path, const std::string& cwd) {
    Bytes packed = kutest::read_file(path);
    EXPECT_GE(packed.size(), 10u) << path;
    if (packed.size() < 10) return "";
    EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b") << path;
    EXPECT_EQ(packed[3] & 0x08, 0) << path << " holds a file name";
    EXPECT_EQ(packed.substr(4, 4), Bytes(4, '\0')) << path << " holds a time stamp";
    RunResult unzip = run_program({"gzip", "-dc", path}, cwd);
    EXPECT_EQ(unzip.status, 0) << unzip.err;
    return unzip.out;
}

// The package built into a scratch folder; skipped where the tools are missing.
class Package : public testing::Test {
protected:
    ScratchDir dir;
    std::string deb;
    void SetUp() override {
        const std::string missing = missing_packaging_tools();
        if (!missing.empty()) GTEST_SKIP() << missing;
        deb = build_package(dir);
        ASSERT_FALSE(deb.empty());
    }
};

TEST_F(Package, DebCarriesTheProgramTheManualPageTheCopyrightAndTheChangelog) {
    auto field = [&](const std::string& name) {
        return trimmed(run_program({"dpkg-deb", "-f", deb, name}, dir.path()).out);
    };
    EXPECT_EQ(field("Package"), "ku");
    EXPECT_EQ(field("Maintainer"), "the ku developers <ku@developers.invalid>");
    EXPECT_EQ(field("Architecture"), trimmed(run_program({"dpkg", "--print-architecture"}, dir.path()).out));
    EXPECT_NE(field("Depends").find("libc6"), std::string::npos) << field("Depends");

    RunResult unpack = run_program({"dpkg", "-x", deb, dir / "root"}, dir.path());
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    std::vector<std::string> files;
    collect_files(dir / "root", "", files);
    EXPECT_EQ(files, (std::vector<std::string>{"usr/bin/ku", "usr/share/doc/ku/changelog.gz",
                                               "usr/share/doc/ku/copyright", "usr/share/man/man1/ku.1.gz"}));
    EXPECT_EQ(access((dir / "root/usr/bin/ku").c_str(), X_OK), 0);

    // The copyright file is the machine-readable one of the sources.
    const Bytes copyright = kutest::read_file(dir / "root/usr/share/doc/ku/copyright");
    EXPECT_EQ(copyright, kutest::read_file(std::string(KU_SOURCE_DIR) + "/packaging/copyright"));
    EXPECT_EQ(copyright.substr(0, copyright.find('\n')),
              "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");

    // The page and the changelog are gzip data whose contents are the files of the sources.
    if (on_path("gzip")) {
        EXPECT_EQ(gunzipped_reproducible(dir / "root/usr/share/man/man1/ku.1.gz", dir.path()),
                  kutest::read_file(std::string(KU_SOURCE_DIR) + "/doc/ku.1"));
        EXPECT_EQ(gunzipped_reproducible(dir / "root/usr/share/doc/ku/changelog.gz", dir.path()),
                  kutest::read_file(std::string(KU_SOURCE_DIR) + "/packaging/changelog"));
    }
}

// lintian, Debian's package checker, finds no error in the package.
TEST_F(Package, LintianFindsNoError) {
    if (!on_path("lintian")) GTEST_SKIP() << "lintian not found (tools/test installs it)";
    RunResult check = run_program({"lintian", "--fail-on", "error", deb}, dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("E: "), std::string::npos) << check.out;
}

TEST_F(Package, InstalledProgramArchivesListsAndExtracts) {
    ASSERT_EQ(run_program({"dpkg", "-x", deb, dir / "root"}, dir.path()).status, 0);
    round_trip(dir / "root/usr/bin/ku");
}

TEST(Install, PutsTheProgramTheManualPageAndTheCopyrightUnderThePrefix) {
    std::string cmake = cached_tool("CMAKE_COMMAND");
    if (cmake.empty()) GTEST_SKIP() << "cmake not found";
    ScratchDir dir;
    RunResult o = run_program({cmake, "--install", build_dir(), "--prefix", dir / "usr"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(kutest::read_file(dir / "usr/bin/ku"), kutest::read_file(KU_BINARY));
    EXPECT_EQ(access((dir / "usr/bin/ku").c_str(), X_OK), 0);
    EXPECT_TRUE(kutest::file_exists(dir / "usr/share/man/man1/ku.1.gz") ||
                kutest::file_exists(dir / "usr/share/man/man1/ku.1"));
    EXPECT_EQ(kutest::read_file(dir / "usr/share/doc/ku/copyright"),
              kutest::read_file(std::string(KU_SOURCE_DIR) + "/packaging/copyright"));
}

// groff with every warning on finds nothing to complain about, and the
// rendered synopsis is the program's own usage line.
TEST(ManualPage, GroffFindsNoFaultAndTheSynopsisIsTheUsageLine) {
    if (!on_path("groff")) GTEST_SKIP() << "groff not found";
    const std::string page = std::string(KU_SOURCE_DIR) + "/doc/ku.1";
    RunResult check = run_program({"groff", "-man", "-ww", "-z", page}, KU_SOURCE_DIR);
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.err, "");

    RunResult shown = run_program({"groff", "-man", "-Tascii", "-P-c", page}, KU_SOURCE_DIR);
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Drop the overstrikes of bold and underlined text: "x\bx" and "_\bx" become "x".
    std::string text;
    for (char c : shown.out) {
        if (c == '\b') {
            if (!text.empty()) text.pop_back();
        } else {
            text.push_back(c);
        }
    }
    size_t synopsis = text.find("SYNOPSIS\n");
    ASSERT_NE(synopsis, std::string::npos) << text;
    size_t line = text.find_first_not_of(' ', synopsis + 9);
    EXPECT_EQ(text.substr(line, text.find('\n', line) - line), "ku a|r|x|d|p|l archive [file ...]");
}

}  // namespace
