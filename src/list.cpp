// list.cpp: command l's heading and member lines, and the per-mille ratio of
// compressed to original size that listing and adding show.
#include <cstring>

#include "console.h"
#include "errout.h"
#include "ku.h"

namespace ku {

void list_start() { cprintf("Filename         Original Compressed Ratio CRC Method\r\n"); }

void list() {
    cprintf("%-14s", shown_name(member_name()));
    if (name_length() > 14) cprintf("\r\n              ");
    uint16_t r = ratio(compsize, origsize);
    // The method id comes from the archive too: show it like a name, and never
    // more than its 5 bytes.
    char method[METHOD_LEN + 1];
    memcpy(method, header + METHOD_AT, METHOD_LEN);
    method[METHOD_LEN] = 0;
    cprintf(" %10u %10u %d.%03d %04X %5.5s\r\n", origsize, compsize, r / 1000, r % 1000, file_crc, shown_name(method));
}

uint16_t ratio(uint32_t a, uint32_t b) {
    for (int k = 0; k < 3; k++) {
        if (a <= 0x19999999u)
            a *= 10;
        else
            b /= 10;
    }
    if (a + (b / 2) < a) {
        a /= 2;
        b /= 2;
    }
    if (b == 0) return 0;
    return static_cast<uint16_t>((a + b / 2) / b);
}

}  // namespace ku
