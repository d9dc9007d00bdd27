// The image record format and its in-memory descriptor.
//
// An image is a run of command records, padded with 0xFF to a whole number of
// kilobytes. A record, by offset from its signature (L = desc_len, B = body_len):
//   0 signature 7F F0 55 | 3 id | 4 date (BE, BCD YYYYMMDD) | 8 time (BE, BCD HHMM)
//   10 desc_len | 11 desc | 11+L ver (BE) | 13+L body_len (LE, signed 32)
//   17+L body (B > 0 only) | 17+L+B crc (LE, B > 0 only)
#pragma once

#include "base/files.h"
#include "base/names.h"
#include "base/outputs.h"
#include "base/sizes.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t DESC_SIZE = 256;  // a stored description is at most 255 bytes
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

namespace image {

// The fields of a record's header, after its signature, in their stored order.
enum Field { ID, DATE, TIME, DESC_LEN, DESC, VER, BODY_LEN, HEADER_FIELDS };
// How a field is stored: its size in bytes (the description: desc_len bytes)
// and its byte order.
enum class Order { one_byte, big_endian, little_endian, text };
struct FieldLayout {
    std::size_t size;
    Order order;
};
inline constexpr FieldLayout HEADER[HEADER_FIELDS] = {
    {1, Order::one_byte},       // id
    {4, Order::big_endian},     // date, BCD YYYYMMDD
    {2, Order::big_endian},     // time, BCD HHMM
    {1, Order::one_byte},       // desc_len
    {0, Order::text},           // desc, desc_len bytes
    {2, Order::big_endian},     // ver
    {4, Order::little_endian},  // body_len, signed
};
// The stored size of field f of a record whose description is desc_len bytes.
inline std::size_t field_size(Field f, std::uint8_t desc_len) { return f == DESC ? desc_len : HEADER[f].size; }
// Field f of cmd as stored, into out (at least 255 bytes); returns its size.
std::size_t store_field(const FENK_CMD_STR& cmd, Field f, std::uint8_t* out);
// Sets field f of cmd from its stored bytes.
void load_field(FENK_CMD_STR& cmd, Field f, const std::uint8_t* raw);

// Sets the blank state; src_file is left as it was.
void blank_command(FENK_CMD_STR& cmd);
}  // namespace image

// Reverses cnt bytes in place (cnt at most 255); returns cnt.
int fenk_reverse_bytes(void* start, int cnt);

namespace image {
// Writes the kilobyte boundary padding after `written` bytes. Adds the bytes
// stored to `written`; false on a short write.
bool write_padding(base::OutFile& out, base::ByteCount& written);

// Writes n bytes to an output and adds what was stored to counter. On a short
// write prints `message` (a format with one %08lX) with the counter as it stood
// before the write, and returns false.
bool write_counted(base::OutFile& out, const void* data, std::size_t n, base::ByteCount& counter, const char* message);
}  // namespace image
