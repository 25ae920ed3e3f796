// huf_write_seam.h: what tests reach of the block writer: hooks that, when set,
// see every symbol handed to output and the size of every block that is sent.
#pragma once

#include <cstdint>

namespace ku {

namespace seam {

extern void (*output_trace)(uint16_t c, uint16_t p);
extern void (*send_block_trace)(uint16_t size);

}  // namespace seam

}  // namespace ku
