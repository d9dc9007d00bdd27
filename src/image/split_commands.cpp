// X: an image into a ".lsc" listing and one command file per record, each
// holding the record as stored, but with the CRC computed over its body.
#include "base/console.h"
#include "image/build.h"
#include "image/listing_line.h"
#include "image/record.h"
#include "image/record_scan.h"
#include "image/tools.h"

#include <cstring>

namespace {

// Copies each header field to the command file as it is read, counting wbytes.
class CommandFileSink final : public RecordScanner::FieldSink {
public:
    CommandFileSink(OutFile& out, std::int32_t& wbytes) : out_(out), wbytes_(wbytes) {}
    bool field(int index, const std::uint8_t* raw, std::size_t n) override
    {
        static const char* const kMessages[] = {
            "\r\nCannot write ID to cmdfile at %08lX\r\n",       "\r\nCannot write date to cmdfile at %08lX\r\n",
            "\r\nCannot write time to cmdfile at %08lX\r\n",     "\r\nCannot write desc_len to cmdfile at %08lX\r\n",
            "\r\nCannot write desc to cmdfile at %08lX\r\n",     "\r\nCannot write ver to cmdfile at %08lX\r\n",
            "\r\nCannot write body_len to cmdfile at %08lX\r\n",
        };
        const std::int32_t before = wbytes_;
        const std::size_t stored = out_.write(raw, n);
        wbytes_ += static_cast<std::int32_t>(stored);
        if (stored == n) return true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        cprf(kMessages[index], static_cast<unsigned long>(before));
#pragma GCC diagnostic pop
        return false;
    }

private:
    OutFile& out_;
    std::int32_t& wbytes_;
};

}  // namespace

int fenk_extract(const char* filename)
{
    std::string base;
    char listname[NAME_SIZE];
    std::FILE* image = fenk_open_extraction(filename, ".lsc", base, listname);
    if (!image) return -1;
    const FileId input = file_id(image);
    auto fail = [&]() {
        std::fclose(image);
        return -1;
    };

    RecordScanner scan(image);
    FENK_CMD_STR cmd;
    std::int32_t wbytes = 0;
    int cmd_cnt = 0;
    while (scan.next_record()) {
        ++cmd_cnt;
        char suffix[16], cmdname[NAME_SIZE];
        std::snprintf(suffix, sizeof suffix, ".C%02d", cmd_cnt);
        if (!fenk_join_name(cmdname, base, suffix)) {
            report_name_too_long(base, suffix);
            return fail();
        }
        if (same_file(input, file_id(cmdname))) {
            report_would_overwrite(filename, cmdname);
            return fail();
        }
        OutFile out;
        if (!out.open(cmdname)) {
            cprf("\r\n%s open for write failed!\r\n", cmdname);
            return fail();
        }
        cprf("Saving commandfile %s... ", cmdname);
        {
            const std::int32_t before = wbytes;
            const std::size_t stored = out.write(SIGNATURE, 3);
            wbytes += static_cast<std::int32_t>(stored);
            if (stored != 3) {
                cprf("\r\nCannot write signature to cmdfile at %08lX\r\n", static_cast<unsigned long>(before));
                return fail();
            }
        }
        CommandFileSink sink(out, wbytes);
        auto r = scan.read_header(cmd, &sink);
        if (r == RecordScanner::Result::sink_failed) return fail();
        if (r == RecordScanner::Result::premature_end) {
            scan.report_early_end(filename);
            out.close();
            break;
        }
        if (cmd.body_len > 0) {
            r = scan.read_body(cmd, [&](const std::uint8_t* p, std::size_t n) {
                const std::size_t taken = out.write(p, n);
                wbytes += static_cast<std::int32_t>(taken);
                return taken;
            });
            if (r == RecordScanner::Result::sink_failed) {
                cprf("\r\nError writing to %s at %08lX!\r\n", cmdname, static_cast<unsigned long>(wbytes));
                return fail();
            }
            if (r == RecordScanner::Result::premature_end) {
                scan.report_early_end(filename);
                return fail();
            }
            if (scan.read_crc(cmd) != RecordScanner::Result::ok) {
                scan.report_early_end(filename);
                out.close();
                break;
            }
            if (cmd.crc_ok) cprf("CRC %04X OK ", static_cast<unsigned>(cmd.read_crc));
            else
                cprf("CRC BAD, read %04X, calculated %04X! ", static_cast<unsigned>(cmd.read_crc),
                     static_cast<unsigned>(cmd.calculated_crc));
            const std::uint8_t crc[2] = {static_cast<std::uint8_t>(cmd.calculated_crc & 0xFF),
                                         static_cast<std::uint8_t>(cmd.calculated_crc >> 8)};
            const std::int32_t before = wbytes;
            const std::size_t stored = out.write(crc, 2);
            wbytes += static_cast<std::int32_t>(stored);
            if (stored != 2) {
                cprf("\r\nCannot write crc to cmdfile at %08lX\r\n", static_cast<unsigned long>(before));
                return fail();
            }
        }
        if (!out.close()) {
            cprf("\r\nError writing to %s at %08lX!\r\n", cmdname, static_cast<unsigned long>(wbytes));
            return fail();
        }
        if (!fenk_append_listing_line(listname, cmdname, cmd)) return fail();
        cprf("Done.\r\n");
        if (!scan.resume()) break;
    }
    if (scan.end_failed(filename)) return fail();
    std::fclose(image);
    cprf("%ld (%ldK) bytes processed.\r\n", static_cast<long>(scan.bytes) - 1, (static_cast<long>(scan.bytes) - 1) / 1024);
    return 0;
}
