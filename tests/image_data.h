// Small images built in code for the image tests.
#pragma once

#include <cstdint>
#include <string>

namespace images {

inline std::uint16_t crc16(const std::string& body)
{
    std::uint16_t c = 0;
    for (unsigned char b : body) {
        c = static_cast<std::uint16_t>(c ^ (b << 8));
        for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    }
    return c;
}

// A record in image form. body_len is written as given; the body and its CRC
// only when body is not empty (crc < 0: the correct CRC).
inline std::string record(int id, std::uint32_t date, std::uint16_t time, const std::string& desc, std::uint16_t ver,
                          const std::string& body, int crc = -1, std::int32_t body_len = -2)
{
    std::string r = "\x7f\xf0\x55";
    r += static_cast<char>(id);
    for (int i = 3; i >= 0; --i) r += static_cast<char>(date >> (8 * i));
    r += static_cast<char>(time >> 8);
    r += static_cast<char>(time);
    r += static_cast<char>(desc.size());
    r += desc;
    r += static_cast<char>(ver >> 8);
    r += static_cast<char>(ver);
    const std::int32_t len = body_len == -2 ? static_cast<std::int32_t>(body.size()) : body_len;
    for (int i = 0; i < 4; ++i) r += static_cast<char>(static_cast<std::uint32_t>(len) >> (8 * i));
    if (!body.empty()) {
        r += body;
        std::uint16_t c = crc16(body);
        if (crc >= 0) c = static_cast<std::uint16_t>(crc);
        r += static_cast<char>(c & 0xFF);
        r += static_cast<char>(c >> 8);
    }
    return r;
}

// A small example record: id 01, 31 Dec 1999 23:59, "ABC", ver 0x0100, body "abc".
inline std::string example_record() { return record(1, 0x19991231, 0x2359, "ABC", 0x0100, "abc"); }

inline std::string padded(std::string s)
{
    if (s.size() % 1024) s.append(1024 - s.size() % 1024, '\xff');
    return s;
}

}  // namespace images
