// L: the table of an image's command records on standard output.
#include "front/console.h"
#include "image/record.h"
#include "image/tools.h"

int fenk_list(const char* filename)
{
    if (filename[0] == '\0') {
        cprf("\r\nFilename is invalid!\r\n");
        return -1;
    }
    std::FILE* f = fenk_open_read(filename);
    if (!f) {
        cprf("\r\n%s open for read failed!\r\n", filename);
        return -1;
    }
    prf("ID Date     Time Ver  Body_len Rcrc Ccrc Description\n");
    prf("-------------------------------------------------------------------------------\n");

    RecordScanner scan(f);
    FENK_CMD_STR cmd;
    int result = 0;
    while (scan.next_record()) {
        if (scan.read_header(cmd) != RecordScanner::Result::ok) break;
        if (cmd.body_len > 0) {
            if (scan.read_body(cmd, [](const std::uint8_t*, std::size_t n) { return n; }) != RecordScanner::Result::ok) {
                result = -1;
                break;
            }
            if (scan.read_crc(cmd) != RecordScanner::Result::ok) break;
        }
        prf("%02X %08lX %04X %04X %08ld %04X %04X %s\n", static_cast<unsigned>(cmd.id),
            static_cast<unsigned long>(cmd.date), static_cast<unsigned>(cmd.time), static_cast<unsigned>(cmd.ver),
            static_cast<long>(cmd.body_len), static_cast<unsigned>(cmd.read_crc),
            static_cast<unsigned>(cmd.calculated_crc), cmd.desc);
        if (!scan.resume()) break;
    }
    if (scan.end_failed(filename)) result = -1;
    std::fclose(f);
    return result;
}
