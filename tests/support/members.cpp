// members.cpp: member records and the CRC-16 for building test archives.
#include "members.h"

namespace kutest {

namespace {

void put_le(Bytes& b, uint32_t x, int n) {
    for (int k = 0; k < n; k++) b.push_back(static_cast<char>((x >> (8 * k)) & 0xFF));
}

}  // namespace

uint16_t crc16(const Bytes& data, uint16_t start) {
    uint16_t c = start;
    for (unsigned char byte : data) {
        c ^= byte;
        for (int k = 0; k < 8; k++) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
}

Bytes member_bytes(const Member& m) {
    Bytes h = m.method.substr(0, 5);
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
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    Bytes out;
    out += static_cast<char>(h.size());
    out += static_cast<char>(sum & 0xFF);
    return out + h + m.payload;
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
