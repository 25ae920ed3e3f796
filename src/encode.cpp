// encode.cpp: placeholder until the compressor lands: every member is stored.
// Like the compressor on a file under 8192 bytes, it shows one progress mark.
#include "../platform/console.h"
#include "ku.h"

void encode() {
    err_write(".", 1);
    unpackable = 1;
}
