// huf_write_trace.h: test hooks of the block writer: when set, they see every
// symbol handed to output and the size of every block that is sent.
#pragma once

#include <cstdint>

extern void (*output_trace)(uint16_t c, uint16_t p);
extern void (*send_block_trace)(uint16_t size);
