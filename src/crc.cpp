// crc.cpp: the CRC-16 of member data (reflected polynomial 0xA001): a byte
// table, eight bytes a step, and carry-less multiplication over long blocks.
#include "ku.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ku {

namespace {

uint16_t crctable[256];
// crcslice[k][b]: the CRC of byte b followed by k zero bytes, so that eight
// bytes are folded in at once with the same result as eight single steps.
uint16_t crcslice[8][256];

uint16_t crc_sliced(uint16_t c, const uint8_t* p, uint32_t n) {
    uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const unsigned lo = p[k], hi = p[k + 1];
        const unsigned x = c ^ lo ^ hi << 8;
        c = static_cast<uint16_t>(crcslice[7][x & 0xFF] ^ crcslice[6][x >> 8] ^ crcslice[5][p[k + 2]] ^
                                  crcslice[4][p[k + 3]] ^ crcslice[3][p[k + 4]] ^ crcslice[2][p[k + 5]] ^
                                  crcslice[1][p[k + 6]] ^ crcslice[0][p[k + 7]]);
    }
    for (; k < n; k++) c = static_cast<uint16_t>(crctable[(c ^ p[k]) & 0xFF] ^ (c >> 8));
    return c;
}

#if defined(__x86_64__)
// Long blocks are folded 16 bytes at a time: with the first byte's low bit as
// the highest power, a 16-byte value V followed by 16 more bytes W stands for
// V x^128 + W, which has the same remainder as V's two halves multiplied by
// x^192 and x^128 modulo the polynomial, plus W. The last 16-byte value and
// the bytes after it then go through the table. Each constant x^k mod P sits
// with the coefficient of x^d in bit 63 - d; a carry-less product of two such
// 64-bit values stands one power too low, so each constant is x^(k-1).
bool have_clmul;
uint64_t fold64_lo, fold64_hi;  // 64 bytes ahead: x^575, x^511
uint64_t fold16_lo, fold16_hi;  // 16 bytes ahead: x^191, x^127

uint64_t power_constant(unsigned k) {
    uint32_t r = 1;  // x^k mod x^16 + x^15 + x^2 + 1, most significant bit first
    for (unsigned t = 0; t < k; t++) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x18005;
    }
    uint64_t out = 0;
    for (int d = 0; d < 16; d++)
        if ((r >> d) & 1) out |= uint64_t{1} << (63 - d);
    return out;
}

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i v, __m128i k, __m128i w) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11)), w);
}

// n is 64 or more.
__attribute__((target("pclmul,sse2"))) uint16_t crc_folded(uint16_t c, const uint8_t* p, uint32_t n) {
    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    // The running CRC enters as the first two bytes' difference.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(c));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k64 = _mm_set_epi64x(static_cast<long long>(fold64_hi), static_cast<long long>(fold64_lo));
    for (; n >= 64; p += 64, n -= 64) {
        x0 = fold(x0, k64, load(p));
        x1 = fold(x1, k64, load(p + 16));
        x2 = fold(x2, k64, load(p + 32));
        x3 = fold(x3, k64, load(p + 48));
    }
    const __m128i k16 = _mm_set_epi64x(static_cast<long long>(fold16_hi), static_cast<long long>(fold16_lo));
    __m128i x = fold(fold(fold(x0, k16, x1), k16, x2), k16, x3);
    for (; n >= 16; p += 16, n -= 16) x = fold(x, k16, load(p));
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    return crc_sliced(crc_sliced(0, last, 16), p, n);
}
#endif

}  // namespace

void make_crctable() {
    for (unsigned i = 0; i < 256; i++) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0xA001) : static_cast<uint16_t>(r >> 1);
        crctable[i] = r;
    }
    for (unsigned i = 0; i < 256; i++) {
        crcslice[0][i] = crctable[i];
        for (int k = 1; k < 8; k++) {
            uint16_t prev = crcslice[k - 1][i];
            crcslice[k][i] = static_cast<uint16_t>(crctable[prev & 0xFF] ^ (prev >> 8));
        }
    }
#if defined(__x86_64__)
    have_clmul = __builtin_cpu_supports("pclmul");
    fold64_lo = power_constant(575);
    fold64_hi = power_constant(511);
    fold16_lo = power_constant(191);
    fold16_hi = power_constant(127);
#endif
}

void update_crc(uint16_t& c, const uint8_t* p, uint32_t n) {
#if defined(__x86_64__)
    if (have_clmul && n >= 256) {
        c = crc_folded(c, p, n);
        return;
    }
#endif
    c = crc_sliced(c, p, n);
}

void update_crc(const uint8_t* p, uint32_t n) { update_crc(crc, p, n); }

}  // namespace ku
