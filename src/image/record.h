// The image record format and its in-memory descriptor.
//
// An image is a run of command records, padded with 0xFF to a whole number of
// kilobytes. A record, by offset from its signature (L = desc_len, B = body_len):
//   0 signature 7F F0 55 | 3 id | 4 date (BE, BCD YYYYMMDD) | 8 time (BE, BCD HHMM)
//   10 desc_len | 11 desc | 11+L ver (BE) | 13+L body_len (LE, signed 32)
//   17+L body (B > 0 only) | 17+L+B crc (LE, B > 0 only)
#pragma once

#include "base/files.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t DESC_SIZE = 256;  // a stored description is at most 255 bytes
constexpr std::size_t KILOBYTE = 1024;
constexpr std::uint8_t SIGNATURE[3] = {0x7F, 0xF0, 0x55};
constexpr const char* NO_FILE = "NO_FILE";

// One command record in memory. Descriptions are kept whole (0 to 255 bytes, the
// full range a record can store) so that splitting and rebuilding an image loses
// nothing; desc_len is therefore unsigned.
struct FENK_CMD_STR {
    std::uint8_t id;
    std::uint32_t date;
    std::uint16_t time;
    std::uint8_t desc_len;
    char desc[DESC_SIZE];
    std::uint16_t ver;
    std::int32_t body_len;
    char body_file[NAME_SIZE];
    char src_file[NAME_SIZE];
    std::uint16_t read_crc;
    std::uint16_t calculated_crc;
    std::int16_t crc_ok;
};

// Sets the blank state; src_file is left as it was.
void fenk_blank_cmd(FENK_CMD_STR& cmd);

// Reverses cnt bytes in place (cnt at most 255); returns cnt.
int fenk_reverse_bytes(void* start, int cnt);

// Writes the kilobyte boundary padding after `written` bytes. Adds the bytes
// stored to `written`; false on a short write.
bool fenk_write_padding(OutFile& out, ByteCount& written);
