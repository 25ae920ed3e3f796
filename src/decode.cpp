// decode.cpp: placeholder until the decompressor lands.
#include "ku.h"

void decode_start() {}
void decode(uint16_t count, uint8_t* ring) {
    for (uint16_t k = 0; k < count; k++) ring[k] = 0;
}
