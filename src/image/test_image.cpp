// The test image: eight template records at the start, then in every 8-byte
// cell its own file offset as seven decimal digits.
#include "base/byte_order.h"
#include "base/sizes.h"
#include "image/record.h"
#include "image/test_image.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// One row of the fixed table that build_template serialises in order into the template;
// fill_test_kilobyte then lays those bytes over the numbered cells of kilobyte 0.
struct TemplateRecord {
    std::uint8_t id;
    // BCD, high byte first: 19 99 11 01 is 1 November 1999.
    std::uint8_t date[4];
    std::uint8_t time[2];
    const char* desc;
    std::vector<std::uint8_t> body;
    std::uint8_t crc[2];  // as stored, low byte first
};

std::vector<std::uint8_t> build_template()
{
    const std::vector<std::uint8_t> body2 = {0x31, 0x00, 0x05, 'x',  's',  'h',  'o',  'w',  '#',  'x',  's',  'h', 'o',
                                             'w',  0x09, 0x09, '-',  ' ',  'O',  'u',  't',  'p',  'u',  't',  ' ', '5',
                                             '6',  '7',  '8',  'h',  ' ',  't',  'o',  ' ',  'p',  'o',  'r',  't', ' ',
                                             '8',  '2',  'h',  0x0D, 0x0A, 0xB8, 0x78, 0x56, 0xE7, 0x82, 0xCB, 0x90};
    // clang-format off
    const TemplateRecord records[] = {
        {0x01, {0x19, 0x99, 0x11, 0x01}, {0x17, 0x40}, "Execute (out 80h,1234h)", {0xB8, 0x34, 0x12, 0xE7, 0x80, 0xCB}, {0xD7, 0xD3}},
        {0x04, {0x19, 0x99, 0x11, 0x01}, {0x17, 0x40}, "Con. cmd \"XSHOW\"", body2, {0x43, 0x4F}},
        {0x02, {0x19, 0x99, 0x10, 0x27}, {0x19, 0x40}, "Console to NUL", {0x00}, {0x00, 0x00}},
        {0x03, {0x19, 0x99, 0x10, 0x27}, {0x19, 0x40}, "\"inb 80\"", {'i', 'n', 'b', ' ', '8', '0'}, {0x9D, 0x49}},
        {0x02, {0x19, 0x99, 0x10, 0x27}, {0x19, 0x40}, "Console to AUX", {0x01}, {0x21, 0x10}},
        {0x03, {0x19, 0x99, 0x10, 0x27}, {0x19, 0x40}, "\"inb 82\"", {'i', 'n', 'b', ' ', '8', '2'}, {0xDF, 0x69}},
        {0x00, {0x19, 0x99, 0x10, 0x27}, {0x19, 0x40}, "Start console", {}, {0, 0}},
        {0x05, {0x19, 0x99, 0x10, 0x27}, {0x19, 0x40}, "Stop executing", {}, {0, 0}},
    };
    // clang-format on
    std::vector<std::uint8_t> t(8, '?');
    for (std::size_t r = 0; r < std::size(records); ++r) {
        const TemplateRecord& rec = records[r];
        t.insert(t.end(), SIGNATURE, SIGNATURE + 3);
        t.push_back(rec.id);
        t.insert(t.end(), rec.date, rec.date + 4);
        t.insert(t.end(), rec.time, rec.time + 2);
        const std::size_t len = std::strlen(rec.desc);
        // The length takes one byte and no terminator follows the text, so a description can have
        // at most 255 characters.
        t.push_back(static_cast<std::uint8_t>(len));
        t.insert(t.end(), rec.desc, rec.desc + len);
        // High byte first, unlike the body length after it, which is low byte first: 51 bytes are
        // stored as 33 00 00 00.
        t.push_back(0x01);  // ver 0x0100
        t.push_back(0x00);
        const std::uint32_t body_len = static_cast<std::uint32_t>(rec.body.size());
        std::uint8_t stored_len[4];
        store_le32(stored_len, body_len);
        t.insert(t.end(), stored_len, stored_len + 4);
        // An empty body gets no CRC either: such a record ends with its four zero length bytes,
        // and the crc in its table row is not used.
        if (body_len > 0) {
            t.insert(t.end(), rec.body.begin(), rec.body.end());
            t.insert(t.end(), rec.crc, rec.crc + 2);
        }
        // The first record ends at offset 56, so these 18 filler bytes put the second one at 74
        // instead of directly behind it.
        if (r == 0) {
            const char* gap = "qweqweqweqweqweqwe";
            t.insert(t.end(), gap, gap + 18);
        }
    }
    t.push_back(0x00);
    return t;
}

}  // namespace

const std::vector<std::uint8_t>& image::test_template()
{
    // Built on the first call and kept, so the returned reference stays valid between calls.
    static const std::vector<std::uint8_t> t = build_template();
    return t;
}

// The caller provides room for KILOBYTE bytes, all of which are overwritten.
void image::fill_test_kilobyte(std::uint8_t* buf1, std::int32_t kbytes)
{
    for (std::int32_t j = 0; j < static_cast<std::int32_t>(KILOBYTE); j += 8) {
        char cell[16];
        std::snprintf(cell, sizeof cell, "%07ld", static_cast<long>(kbytes) * KILOBYTE + j);
        // Seven digits and a zero fill the cell exactly; they can show offsets up to 9999999.
        std::memcpy(buf1 + j, cell, 7);
        buf1[j + 7] = 0;
    }
    // This must follow the loop, which would overwrite the records. The template's 356 bytes end
    // inside the cell at 352, which keeps its last digits "352" and its zero.
    if (kbytes == 0) std::memcpy(buf1, image::test_template().data(), image::test_template().size());
}
