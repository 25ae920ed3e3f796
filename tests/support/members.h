// members.h: builds archive bytes for ku's tests: member records with any
// method, sizes, CRC, extension headers or extra header bytes, and the CRC-16.
#pragma once

#include <cstdint>
#include <string>

#include "testutil.h"

namespace kutest {

// The archive CRC-16 of data worked bit by bit from its definition (reflected
// polynomial 0xA001), going on from start (0 for a whole member).
uint16_t crc16(const Bytes& data, uint16_t start = 0);

struct Member {
    std::string method = "-lh0-";
    std::string name;
    Bytes payload;            // the bytes after the header: extension headers, then data
    uint32_t origsize = 0;
    uint16_t crc = 0;
    uint16_t first_ext = 0;   // size of the first extension header
    Bytes extra;              // header bytes between the name and the CRC
};

// One member record: size byte, checksum byte, header bytes, payload.
Bytes member_bytes(const Member& m);

// A stored member holding data, with its right sizes and CRC.
Bytes stored(const std::string& name, const Bytes& data);

// An archive of the given member records and the end marker.
inline Bytes archive(const Bytes& members) { return members + std::string(1, '\0'); }

}  // namespace kutest
