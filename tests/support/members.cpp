// members.cpp: member records and the CRC-16 for building test archives, and
// the walk that reads the records of an archive back.
#include "members.h"

#include <algorithm>

namespace kutest {

namespace {

// Builds archive member records byte by byte and reads them back. stored fills in sizes and CRC
// for plain data and hands over to member_bytes, which lays out the header with this
// low-byte-first writer and lets with_sum put the two lead bytes in front. members_in walks the
// other way, using le32 for the sizes.
void put_le(Bytes& b, uint32_t x, int n) {
    for (int k = 0; k < n; k++) b.push_back(static_cast<char>((x >> (8 * k)) & 0xFF));
}

}  // namespace

// No final inversion is applied, so passing one part's result as start continues the sum over the
// next part.
uint16_t crc16(const Bytes& data, uint16_t start) {
    uint16_t c = start;
    for (char byte : data) {
        c ^= static_cast<uint8_t>(byte);
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
}

Bytes with_sum(const Bytes& header) {
    unsigned sum = 0;
    for (char c : header) sum += static_cast<uint8_t>(c);
    Bytes out;
    out += static_cast<char>(header.size());
    // In the worked example the 26 header bytes add up to 694, and 694 - 512 is 182, or 0xB6.
    out += static_cast<char>(sum & 0xFF);
    return out + header;
}

Bytes member_bytes(const Member& m) {
    Bytes h = m.method.substr(0, kMethodLen);
    put_le(h, static_cast<uint32_t>(m.payload.size()), 4);
    put_le(h, m.origsize, 4);
    put_le(h, 0, 4);
    h += '\x20';
    h += '\x01';
    h += static_cast<char>(m.name.size());
    h += m.name + m.extra;
    put_le(h, m.crc, 2);
    h += '\x20';
    put_le(h, m.first_ext, 2);
    return with_sum(h) + m.payload;
}

// The explicit length is needed because the text holds zero bytes.
const Bytes kWorkedExample(
    "\x1A\xB6\x2D\x6C\x68\x30\x2D\x03\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x20\x01\x01\x41\x38\x97\x20\x00\x00"
    "\x61\x62\x63\x00",
    32);

uint32_t le32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; k--) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(k)]);
    return v;
}

std::vector<FoundMember> members_in(const Bytes& arc, size_t* stop) {
    std::vector<FoundMember> found;
    size_t at = 0;
    while (at < arc.size() && arc[at] != 0) {
        const size_t h = static_cast<uint8_t>(arc[at]);
        if (h < kNameAt || at + kHeaderLead + h > arc.size()) break;  // no room for the name's length
        const size_t header = at + kHeaderLead;
        FoundMember m;
        m.at = at;
        m.data = header + h;
        m.method = arc.substr(header + kMethodAt, kMethodLen);
        m.compsize = le32(arc, header + kCompsizeAt);
        m.origsize = le32(arc, header + kOrigsizeAt);
        const size_t n = static_cast<uint8_t>(arc[header + kNameLengthAt]);
        // A stated name length beyond the header is cut: with h 30, at most 10 bytes are taken.
        m.name = arc.substr(header + kNameAt, std::min(n, h - kNameAt));
        found.push_back(m);
        // For the worked example this is 28 + 3 = 31, the end marker. Data cut short puts it past
        // the end of arc.
        at = m.data + m.compsize;
    }
    if (stop != nullptr) *stop = at;
    return found;
}

Bytes stored(const std::string& name, const Bytes& data) {
    Member m;
    m.name = name;
    m.payload = data;
    m.origsize = static_cast<uint32_t>(data.size());
    m.crc = crc16(data);
    return member_bytes(m);
}

}  // namespace kutest
