// XB: an image into a ".lst" listing and one body file per record body, each
// body file stamped with its record's date and time.
#include "base/console.h"
#include "base/names.h"
#include "image/extraction.h"
#include "image/record.h"
#include "image/record_scan.h"
#include "image/stamp.h"
#include "image/tools.h"

#include <cstring>

int fenk_extractb(const char* filename) { return image::split_bodies(filename, nullptr); }

int image::split_bodies(const char* filename, const char* read_from)
{
    ConsoleLines lines;  // the console in blocks
    Extraction x(filename, ".lst", Extraction::Descriptions::rebuild_the_image, read_from);
    if (!x.ok()) return -1;
    RecordScanner& scan = x.scan();
    FENK_CMD_STR cmd;
    std::strcpy(cmd.src_file, NO_FILE);
    int n = 0;
    while (scan.next_record()) {
        ++n;
        if (scan.read_header(cmd) != ReadResult::ok) {
            scan.report_early_end(filename);
            break;
        }
        char entry[NAME_SIZE];
        std::strcpy(entry, NO_FILE);
        if (cmd.body_len > 0) {
            if (!x.output_name(".B", n, entry)) return -1;
            std::strcpy(cmd.body_file, entry);
            base::OutFile body;
            if (!x.open_output(body, entry)) return -1;
            cprf("Saving %s (%ld bytes) ", entry, static_cast<long>(cmd.body_len));
            auto r = scan.read_body(cmd, [&](const std::uint8_t* p, std::size_t len) { return body.write(p, len); });
            if (r == ReadResult::premature_end) {
                scan.report_early_end(filename);
                body.close();
                return -1;
            }
            if (r != ReadResult::ok || !body.close()) {
                cprf("\r\nError writing to %s!\r\n", entry);
                return -1;
            }
            time_t when = 0;
            if (!image::stamp_to_time(cmd.date, cmd.time, when)) {
                // The file system cannot carry such a stamp; the body itself is safe.
                cprf("(stamp %08lX %04X is no calendar time, file time not set) ", static_cast<unsigned long>(cmd.date),
                     static_cast<unsigned>(cmd.time));
            } else if (!body.stamp(when)) {
                cprf("\r\nUnable to set time of body file!\r\n");
                return -1;
            }
            if (scan.read_crc(cmd) != ReadResult::ok) {
                scan.report_early_end(filename);
                break;
            }
            if (cmd.crc_ok)
                cprf("CRC %04X OK, ", static_cast<unsigned>(cmd.read_crc));
            else
                cprf("CRC BAD, read %04X, calculated %04X! ", static_cast<unsigned>(cmd.read_crc),
                     static_cast<unsigned>(cmd.calculated_crc));
        }
        if (!x.append_listing_line(n, entry, cmd)) return -1;
        cprf("CMD %02X '%s' Done.\r\n", static_cast<unsigned>(cmd.id), cmd.desc);
        x.end_record();
        if (!scan.resume()) break;
    }
    return x.finish();
}
