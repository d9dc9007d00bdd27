// X: an image into a ".lsc" listing and one command file per record, each
// holding the record as stored, but with the CRC computed over its body.
#include "base/byte_order.h"
#include "base/console.h"
#include "base/names.h"
#include "image/extraction.h"
#include "image/record.h"
#include "image/record_scan.h"
#include "image/tools.h"

#include <cstring>

namespace {

// Copies each header field to the command file as it is read, counting wbytes.
class CommandFileSink final : public RecordScanner::FieldSink {
public:
    CommandFileSink(base::OutFile& out, base::ByteCount& wbytes) : out_(out), wbytes_(wbytes) {}
    bool field(image::Field f, const std::uint8_t* raw, std::size_t n) override
    {
        static const char* const kMessages[image::HEADER_FIELDS] = {
            "\r\nCannot write ID to cmdfile at %08lX\r\n",       "\r\nCannot write date to cmdfile at %08lX\r\n",
            "\r\nCannot write time to cmdfile at %08lX\r\n",     "\r\nCannot write desc_len to cmdfile at %08lX\r\n",
            "\r\nCannot write desc to cmdfile at %08lX\r\n",     "\r\nCannot write ver to cmdfile at %08lX\r\n",
            "\r\nCannot write body_len to cmdfile at %08lX\r\n",
        };
        return image::write_counted(out_, raw, n, wbytes_, kMessages[f]);
    }

private:
    base::OutFile& out_;
    base::ByteCount& wbytes_;
};

}  // namespace

int fenk_extract(const char* filename)
{
    ConsoleLines lines;  // the console in blocks
    Extraction x(filename, ".lsc", Extraction::Descriptions::only_shown);
    if (!x.ok()) return -1;
    RecordScanner& scan = x.scan();
    FENK_CMD_STR cmd;
    base::ByteCount wbytes = 0;
    int cmd_cnt = 0;
    while (scan.next_record()) {
        ++cmd_cnt;
        char cmdname[NAME_SIZE];
        if (!x.output_name(".C", cmd_cnt, cmdname)) return -1;
        base::OutFile out;
        if (!x.open_output(out, cmdname)) return -1;
        cprf("Saving commandfile %s... ", cmdname);
        if (!image::write_counted(out, SIGNATURE, 3, wbytes, "\r\nCannot write signature to cmdfile at %08lX\r\n"))
            return -1;
        CommandFileSink sink(out, wbytes);
        auto r = scan.read_header(cmd, &sink);
        if (r == ReadResult::sink_failed) return -1;
        if (r == ReadResult::premature_end) {
            scan.report_early_end(filename);
            out.close();
            break;
        }
        if (cmd.body_len > 0) {
            r = scan.read_body(cmd, [&](const std::uint8_t* p, std::size_t n) {
                const std::size_t taken = out.write(p, n);
                wbytes += static_cast<base::ByteCount>(taken);
                return taken;
            });
            if (r == ReadResult::sink_failed) {
                cprf("\r\nError writing to %s at %08lX!\r\n", cmdname, static_cast<unsigned long>(wbytes));
                return -1;
            }
            if (r == ReadResult::premature_end) {
                scan.report_early_end(filename);
                return -1;
            }
            if (scan.read_crc(cmd) != ReadResult::ok) {
                scan.report_early_end(filename);
                out.close();
                break;
            }
            if (cmd.crc_ok)
                cprf("CRC %04X OK ", static_cast<unsigned>(cmd.read_crc));
            else
                cprf("CRC BAD, read %04X, calculated %04X! ", static_cast<unsigned>(cmd.read_crc),
                     static_cast<unsigned>(cmd.calculated_crc));
            std::uint8_t crc[2];
            store_le16(crc, cmd.calculated_crc);
            if (!image::write_counted(out, crc, 2, wbytes, "\r\nCannot write crc to cmdfile at %08lX\r\n")) return -1;
        }
        if (!out.close()) {
            cprf("\r\nError writing to %s at %08lX!\r\n", cmdname, static_cast<unsigned long>(wbytes));
            return -1;
        }
        if (!x.append_listing_line(cmd_cnt, cmdname, cmd)) return -1;
        cprf("Done.\r\n");
        if (!scan.resume()) break;
    }
    return x.finish();
}
