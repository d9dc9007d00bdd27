// L: the table of an image's command records on standard output.
#include "base/console.h"
#include "image/record.h"
#include "image/record_scan.h"
#include "image/tools.h"

// Returns 0 also when the image stops inside a header or at a CRC, because scan_records ends
// quietly there. An empty name, a failed open, an end inside a body or a failed read gives -1,
// with the rows printed so far left standing.
int fenk_list(const char* filename)
{
    if (filename[0] == '\0') {
        cprf("\r\nFilename is invalid!\r\n");
        return -1;
    }
    std::FILE* f = base::open_read(filename);
    if (!f) {
        cprf("\r\n%s open for read failed!\r\n", filename);
        return -1;
    }
    prf("ID Date     Time Ver  Body_len Rcrc Ccrc Description\n");
    prf("-------------------------------------------------------------------------------\n");

    // The scanner borrows f without closing it, and end_failed asks the same stream for a read
    // error, so fclose has to come last.
    RecordScanner scan(f);
    // clang-format off
    int result = image::scan_records(scan, [](const FENK_CMD_STR& cmd) {
        prf("%02X %08lX %04X %04X %08ld %04X %04X %s\n", static_cast<unsigned>(cmd.id),
            static_cast<unsigned long>(cmd.date), static_cast<unsigned>(cmd.time), static_cast<unsigned>(cmd.ver),
            static_cast<long>(cmd.body_len), static_cast<unsigned>(cmd.read_crc),
            static_cast<unsigned>(cmd.calculated_crc), cmd.desc);
    }) ? 0 : -1;
    // clang-format on
    if (scan.end_failed(filename)) result = -1;
    std::fclose(f);
    return result;
}
