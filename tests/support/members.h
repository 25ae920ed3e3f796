// members.h: builds and reads archive bytes for ku's tests: member records with
// any method, sizes, CRC, extension headers or extra header bytes; the CRC-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace kutest {

// The archive CRC-16 of data worked bit by bit from its definition (reflected
// polynomial 0xA001), going on from start (0 for a whole member).
uint16_t crc16(const Bytes& data, uint16_t start = 0);

// The member record's layout as the tests write and read it, kept here apart
// from the program's own. A record starts with H and the header checksum; the
// header's H bytes follow, indexed from its first byte. H is N + kHeaderBase
// when no bytes stand between the name and the CRC.
constexpr size_t kHeaderLead = 2;  // H and the checksum
constexpr size_t kMethodAt = 0;    // the method id, kMethodLen bytes
constexpr size_t kMethodLen = 5;
constexpr size_t kCompsizeAt = 5;     // compressed size, 4 bytes
constexpr size_t kOrigsizeAt = 9;     // original size, 4 bytes
constexpr size_t kNameLengthAt = 19;  // N
constexpr size_t kNameAt = 20;        // the name, N bytes
constexpr size_t kHeaderBase = 25;    // the header's bytes other than the name

struct Member {
    std::string method = "-lh0-";
    std::string name;
    Bytes payload;  // the bytes after the header: extension headers, then data
    uint32_t origsize = 0;
    uint16_t crc = 0;
    uint16_t first_ext = 0;  // size of the first extension header
    Bytes extra;             // header bytes between the name and the CRC
};

// Header bytes as a member record starts: the size byte (their count) and the
// checksum byte (the low 8 bits of their sum) put before them.
Bytes with_sum(const Bytes& header);

// One member record: size byte, checksum byte, header bytes, payload.
Bytes member_bytes(const Member& m);

// A stored member holding data, with its right sizes and CRC.
Bytes stored(const std::string& name, const Bytes& data);

// An archive of the given member records and the end marker.
inline Bytes archive(const Bytes& members) { return members + std::string(1, '\0'); }

// The archive of one stored member A holding "abc", byte for byte, written
// out here rather than built, as the check of ku and of the builder above.
extern const Bytes kWorkedExample;

// The 32-bit little-endian number at offset at of b.
uint32_t le32(const Bytes& b, size_t at);

// A member record read back from archive bytes.
struct FoundMember {
    size_t at = 0;    // offset of its size byte
    size_t data = 0;  // offset of its first data byte
    std::string method;
    std::string name;
    uint32_t compsize = 0, origsize = 0;
};

// The member records of arc in order, from their headers' sizes alone. The
// walk stops at the end marker or at a header that arc does not hold whole;
// *stop, when given, is where (the end marker's offset in a sound archive).
std::vector<FoundMember> members_in(const Bytes& arc, size_t* stop = nullptr);

}  // namespace kutest
