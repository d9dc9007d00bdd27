#include "image/record.h"

#include <cstring>

void fenk_blank_cmd(FENK_CMD_STR& cmd)
{
    cmd.id = 0;
    cmd.date = 0;
    cmd.time = 0;
    cmd.desc_len = 0;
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
    if (cnt <= 0) return cnt < 0 ? 0 : cnt;
    if (cnt > 255) cnt = 255;
    auto* p = static_cast<std::uint8_t*>(start);
    for (int i = 0, j = cnt - 1; i < j; ++i, --j) {
        std::uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
    return cnt;
}

bool fenk_write_padding(OutFile& out, ByteCount& written)
{
    const std::size_t rest = static_cast<std::size_t>(written) % KILOBYTE;
    if (rest == 0) return true;
    std::uint8_t pad[KILOBYTE];
    std::memset(pad, 0xFF, sizeof pad);
    std::size_t want = KILOBYTE - rest;
    std::size_t got = out.write(pad, want);
    written += static_cast<ByteCount>(got);
    return got == want;
}
