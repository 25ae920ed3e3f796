// make_files.cpp: the file system's own floor for extracting many files: makes
// the folders and regular files of an uncompressed tar, the files on N threads.
//
// Usage: make_files THREADS ARCHIVE.tar (in the folder to make them in).
// Each file is made as ku x makes one where no file stands under its name:
// an unnamed file in its folder (O_TMPFILE), its bytes in one write, then
// linked under its name. Nothing else is done: no decoding, no checks, no
// console text, no owners or times, so its time is what the system alone
// takes for the files; bench/compare sets ku's x against it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t BLOCK = 512;

struct File {
    int folder;        // its folder, open
    std::string name;  // its name there
    const char* data;
    size_t size;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "make_files: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// The archive's bytes, mapped: the files' data is written from there.
struct Archive {
    const char* bytes;
    size_t size;
};

Archive map_all(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) fail(path);
    const size_t size = static_cast<size_t>(st.st_size);
    void* p = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) fail(path);
    close(fd);
    return {static_cast<const char*>(p), size};
}

// A header's octal number field.
size_t octal(const char* field, size_t width) {
    size_t v = 0;
    for (size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; i++) v = v * 8 + static_cast<size_t>(field[i] - '0');
    return v;
}

std::string field(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

// The open folder of a path's folder part, made and opened once.
int folder_of(const std::string& path, std::map<std::string, int>& open_folders) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    auto it = open_folders.find(folder);
    if (it != open_folders.end()) return it->second;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(folder);
    open_folders.emplace(folder, fd);
    return fd;
}

// The tar's files; its folders are made on the way, in their order.
std::vector<File> files_of(const Archive& tar) {
    std::vector<File> files;
    std::map<std::string, int> open_folders;
    std::string long_name;
    for (size_t at = 0; at + BLOCK <= tar.size;) {
        const char* h = tar.bytes + at;
        if (h[0] == 0) break;  // the end blocks
        const size_t size = octal(h + 124, 12);
        const char type = h[156];
        const size_t data = at + BLOCK;
        at = data + (size + BLOCK - 1) / BLOCK * BLOCK;
        if (at > tar.size) {
            errno = EINVAL;
            fail("a member runs past the archive's end");
        }
        if (type == 'L') {  // the next member's long name
            long_name = field(tar.bytes + data, size);
            continue;
        }
        std::string name = long_name.empty() ? field(h, 100) : long_name;
        if (long_name.empty() && std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0)
            name = field(h + 345, 155) + "/" + name;
        long_name.clear();
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (type == '5') {
            if (mkdir(name.c_str(), 0755) != 0 && errno != EEXIST) fail(name);
        } else if (type == '0' || type == 0) {
            const size_t slash = name.rfind('/');
            files.push_back({folder_of(name, open_folders), slash == std::string::npos ? name : name.substr(slash + 1),
                             tar.bytes + data, size});
        }
    }
    return files;
}

void make(const File& f) {
    const int fd = openat(f.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) fail(f.name);
    for (size_t done = 0; done < f.size;) {
        const ssize_t n = write(fd, f.data + done, f.size - done);
        if (n <= 0) fail(f.name);
        done += static_cast<size_t>(n);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, f.folder, f.name.c_str(), AT_SYMLINK_FOLLOW) != 0) fail(f.name);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_files THREADS ARCHIVE.tar\n");
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const Archive tar = map_all(argv[2]);
    const std::vector<File> files = files_of(tar);
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < (threads > 1 ? threads : 1); t++)
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();) make(files[i]);
        });
    for (auto& t : pool) t.join();
    return 0;
}
