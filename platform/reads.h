// reads.h: bytes read from a descriptor at an offset, whatever the others
// reading the same descriptor do meanwhile (each worker reads the archive so).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ku {

// Up to n bytes at offset at into to, got counting those that came (fewer at
// the end of the file); false on a read error.
bool read_at(int fd, uint8_t* to, size_t n, off_t at, size_t& got);

}  // namespace ku
