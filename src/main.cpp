// main.cpp: the program's entry; the command driver does the work.
#include <fcntl.h>

#include "ku.h"

int main(int argc, char** argv) {
    // A standard stream the caller closed is opened on /dev/null, so that no
    // file ku opens takes its number: console text and fatal messages on
    // descriptor 2 would otherwise land in an extracted file or the new archive.
    // Read-only, so that writing to it still fails as it did while closed
    // (command p into a closed standard output is no success).
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd) return 1;
    }
    return ku::ku_main(argc, argv);
}
