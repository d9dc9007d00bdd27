#include "image/record.h"

#include "base/byte_order.h"
#include "base/console.h"

#include <cstring>

void image::blank_command(FENK_CMD_STR& cmd)
{
    cmd.id = 0;
    cmd.date = 0;
    cmd.time = 0;
    cmd.desc_len = 0;
    // Clearing the first byte is enough: with desc_len 0 the rest of desc carries no meaning.
    cmd.desc[0] = '\0';
    cmd.ver = 0;
    cmd.body_len = 0;
    std::strcpy(cmd.body_file, NO_FILE);
    cmd.read_crc = 0;
    cmd.calculated_crc = 0;
    cmd.crc_ok = 0;
}

int fenk_reverse_bytes(void* start, int cnt)
{
    // A count of zero or less returns 0 and touches nothing; one above 255 reverses only the first
    // 255 bytes.
    if (cnt <= 0) return cnt < 0 ? 0 : cnt;
    if (cnt > 255) cnt = 255;
    auto* p = static_cast<std::uint8_t*>(start);
    // The indexes move towards each other and stop when they meet, so 1 2 3 becomes 3 2 1 with the
    // middle byte left alone.
    for (int i = 0, j = cnt - 1; i < j; ++i, --j) {
        std::uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
    return cnt;
}

bool image::write_padding(base::OutFile& out, base::ByteCount& written)
{
    const std::size_t rest = static_cast<std::size_t>(written) % KILOBYTE;
    if (rest == 0) return true;
    std::uint8_t pad[KILOBYTE];
    std::memset(pad, 0xFF, sizeof pad);
    std::size_t want = KILOBYTE - rest;
    std::size_t got = out.write(pad, want);
    written += static_cast<base::ByteCount>(got);
    return got == want;
}

std::size_t image::store_field(const FENK_CMD_STR& cmd, Field f, std::uint8_t* out)
{
    switch (f) {
    case ID: out[0] = cmd.id; break;
    case DATE: store_be32(out, cmd.date); break;
    case TIME: store_be16(out, cmd.time); break;
    case DESC_LEN: out[0] = cmd.desc_len; break;
    // Copies desc_len bytes without the terminator; a length of 0 stores nothing.
    case DESC: std::memcpy(out, cmd.desc, cmd.desc_len); break;
    case VER: store_be16(out, cmd.ver); break;
    case BODY_LEN: store_le32(out, static_cast<std::uint32_t>(cmd.body_len)); break;
    case HEADER_FIELDS: return 0;
    }
    return field_size(f, cmd.desc_len);
}

void image::load_field(FENK_CMD_STR& cmd, Field f, const std::uint8_t* raw)
{
    switch (f) {
    case ID: cmd.id = raw[0]; break;
    case DATE: cmd.date = load_be32(raw); break;
    case TIME: cmd.time = load_be16(raw); break;
    case DESC_LEN: cmd.desc_len = raw[0]; break;
    case DESC:
        // Relies on DESC_LEN having been loaded first. The largest length, 255, puts the
        // terminator in the last byte of desc.
        std::memcpy(cmd.desc, raw, cmd.desc_len);
        cmd.desc[cmd.desc_len] = '\0';
        break;
    case VER: cmd.ver = load_be16(raw); break;
    case BODY_LEN: cmd.body_len = static_cast<std::int32_t>(load_le32(raw)); break;
    case HEADER_FIELDS: break;
    }
}

bool image::write_counted(base::OutFile& out, const void* data, std::size_t n, base::ByteCount& counter,
                          const char* message)
{
    const base::ByteCount before = counter;
    const std::size_t stored = out.write(data, n);
    counter += static_cast<base::ByteCount>(stored);
    if (stored == n) return true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    cprf(message, static_cast<unsigned long>(before));
#pragma GCC diagnostic pop
    return false;
}
