#include "image/crc16.h"

#include <array>

namespace {

constexpr std::array<std::uint16_t, 256> make_crctable()
{
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        t[i] = static_cast<std::uint16_t>(crc & 0xFFFF);
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = make_crctable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[255] == 0x1EF0);

// Slicing by eight: kSlices[k][v] is the CRC, from 0, of the byte v followed by
// k zero bytes, so that eight bytes take eight independent look-ups.
using CrcSlices = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr CrcSlices make_slices()
{
    CrcSlices t{};
    t[0] = kCrcTable;
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned v = 0; v < 256; ++v) {
            const unsigned prev = t[k - 1][v];
            t[k][v] = static_cast<std::uint16_t>(((prev << 8) ^ kCrcTable[prev >> 8]) & 0xFFFF);
        }
    return t;
}
constexpr CrcSlices kSlices = make_slices();

}  // namespace


const std::uint16_t crctable[256] = {
#define R(i) kCrcTable[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

std::uint16_t calculate_crc(std::uint16_t crc, const std::uint8_t* p, std::size_t n)
{
    for (; n >= 8; n -= 8, p += 8) {
        crc = static_cast<std::uint16_t>(
            kSlices[7][p[0] ^ (crc >> 8)] ^ kSlices[6][p[1] ^ (crc & 0xFF)] ^ kSlices[5][p[2]] ^ kSlices[4][p[3]] ^
            kSlices[3][p[4]] ^ kSlices[2][p[5]] ^ kSlices[1][p[6]] ^ kSlices[0][p[7]]);
    }
    for (; n > 0; --n, ++p) crc = calculate_crc(crc, *p);
    return crc;
}
