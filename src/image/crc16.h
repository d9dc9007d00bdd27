// The CRC-16 of record bodies: CRC-16/XMODEM (polynomial 0x1021, start 0, no
// reflection, no final XOR).
#pragma once

#include <cstddef>
#include <cstdint>

extern const std::uint16_t crctable[256];

// One body byte at a time, starting from 0.
inline std::uint16_t calculate_crc(std::uint16_t cur_crc, std::uint8_t inbyte)
{
    return static_cast<std::uint16_t>((cur_crc << 8) ^ crctable[((cur_crc >> 8) ^ inbyte) & 0xFF]);
}

// The same over n bytes: by carry-less multiplication where the processor has
// it (x86-64 with PCLMULQDQ) and the block is long, otherwise eight bytes at a
// time through tables.
std::uint16_t calculate_crc(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
// The table method alone (what the other is checked against).
std::uint16_t calculate_crc_by_table(std::uint16_t crc, const std::uint8_t* p, std::size_t n);

namespace image {
// The ways calculate_crc has of taking a block, each checked against the
// table on every processor that can run it: the table; 16 bytes a step by
// carry-less multiplication (PCLMULQDQ with SSSE3); and 256 bytes a step on
// 512-bit registers (VPCLMULQDQ with AVX-512).
enum class CrcPath { table, folding, wide_folding };
// Whether this processor (and this build) can run the path.
bool crc_path_available(CrcPath path);
// calculate_crc by that path alone; a block shorter than the path's first
// step (128 bytes folding, 256 wide) is taken by the table. The path must be
// available.
std::uint16_t calculate_crc_by(CrcPath path, std::uint16_t crc, const std::uint8_t* p, std::size_t n);
}  // namespace image
