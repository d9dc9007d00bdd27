// M: an image from a ".lsc" listing and the command files it names, records
// copied in listing order with their CRC computed anew.
#include "base/byte_order.h"
#include "base/console.h"
#include "image/build.h"
#include "image/listing_line.h"
#include "image/record.h"
#include "image/record_scan.h"
#include "image/tools.h"

#include <cstring>

namespace {

// What a failed write of each header field says.
constexpr const char* kFieldMessages[image::HEADER_FIELDS] = {
    "\r\nCannot write cmd_id to binfile at %08lX\r\n",   "\r\nCannot write date to binfile at %08lX\r\n",
    "\r\nCannot write time to binfile at %08lX\r\n",     "\r\nCannot write desc_len to binfile at %08lX\r\n",
    "\r\nCannot write desc to binfile at %08lX\r\n",     "\r\nCannot write ver to binfile at %08lX\r\n",
    "\r\nCannot write body_len to binfile at %08lX\r\n",
};

}  // namespace

int fenk_makebin(const char* filename)
{
    ConsoleLines lines;  // the console in blocks
    Build build(filename);
    if (!build.ok()) return -1;
    std::FILE* const listing = build.listing();
    OutFile& image = build.image();
    const char* const outname = build.outname();
    // Every failure below returns at once: the Build closes and removes what it made.

    ByteCount wbytes = 0;
    char buf[LINE_SIZE];
    bool holds_nul = false;
    FENK_CMD_STR cmd;
    // A command file that ends inside its header leaves a partial record and
    // ends the build: the image is finished, but the build did not succeed, so
    // it does not replace the output.
    bool cut_short = false;
    for (;;) {
        ByteCount bytes = 0;
        if (!fenk_next_listing_line(listing, buf, holds_nul)) break;
        // The description comes from the command file, so only the names count.
        if (LineProblem p = fenk_listing_line_problem(buf, holds_nul);
            p == LineProblem::nul_byte || p == LineProblem::name_too_long) {
            report_line_problem(p, filename, buf);
            return -1;
        }
        fenk_read_cmd_str_by_buf(&cmd, buf);
        cprf("%s ", cmd.body_file);
        struct stat in_info;
        std::FILE* in = fenk_open_read(cmd.body_file, &in_info);
        if (!in) {
            cprf("\r\n%s open for read failed!\r\n", cmd.body_file);
            return -1;
        }
        if (build.is_old_image(in_info, cmd.body_file)) {
            std::fclose(in);
            return -1;
        }
        auto fail_in = [&]() {
            std::fclose(in);
            return -1;
        };
        auto at_end = [&]() { return std::feof(in) || std::ferror(in); };
        bool early_end = false;

        std::uint8_t field[256];
        std::size_t got = std::fread(field, 1, 3, in);
        bytes += static_cast<ByteCount>(got);
        if (at_end()) {
            early_end = true;
        } else if (std::memcmp(field, SIGNATURE, 3) != 0) {
            cprf("\r\n%s has no valid signature, processing stopped.\r\n", cmd.body_file);
            return fail_in();
        } else if (!fenk_write_counted(image, field, 3, wbytes, "\r\nCannot write signature to binfile at %08lX\r\n")) {
            return fail_in();
        }

        // The header is copied field by field, as stored; the fields are
        // also read, for the description and the body's length.
        FENK_CMD_STR header;
        fenk_blank_cmd(header);
        for (int i = image::ID; !early_end && i < image::HEADER_FIELDS; ++i) {
            const auto f = static_cast<image::Field>(i);
            const std::size_t size = image::field_size(f, header.desc_len);
            got = std::fread(field, 1, size, in);
            bytes += static_cast<ByteCount>(got);
            if (f == image::ID && got == 1) cprf("%02X ", static_cast<unsigned>(field[0]));
            if (f == image::DESC) {
                char text[257];
                std::memcpy(text, field, got);
                text[got] = '\0';
                cprf("'%s' ", text);
            }
            if (at_end()) {
                early_end = true;
                break;
            }
            image::load_field(header, f, field);
            if (!fenk_write_counted(image, field, size, wbytes, kFieldMessages[f])) return fail_in();
        }
        if (early_end) {
            cprf("\r\nPremature EOF reached while reading %s at position %ld!\r\n", cmd.body_file,
                 static_cast<long>(bytes) + 1);
            std::fclose(in);
            cut_short = true;
            break;
        }

        if (header.body_len > 0) {
            std::uint16_t crc = 0;
            switch (fenk_copy_body(in, header.body_len, image, bytes, wbytes, crc)) {
            case ReadResult::premature_end:
                cprf("\r\nCannot read from cmdfile %s at %08lX\r\n", cmd.body_file, static_cast<unsigned long>(bytes) + 1);
                return fail_in();
            case ReadResult::sink_failed:
                cprf("\r\nCannot write command body to binfile at %08lX\r\n", static_cast<unsigned long>(wbytes));
                return fail_in();
            case ReadResult::ok: break;
            }
            cprf("CRC %04X ", static_cast<unsigned>(crc));
            std::uint8_t crcbytes[2];
            store_le16(crcbytes, crc);
            if (!fenk_write_counted(image, crcbytes, 2, wbytes, "\r\nCannot write crc to binfile at %08lX\r\n"))
                return fail_in();
        }
        std::fclose(in);
        cprf("Done.\r\n");
        if (std::feof(listing)) break;
    }
    if (fenk_listing_read_failed(listing, filename)) return -1;
    if (!fenk_write_padding(image, wbytes)) {
        cprf("\r\nCannot write kilobyte boundary padding to binfile at %08lX\r\n", static_cast<unsigned long>(wbytes));
        return -1;
    }
    cprf("%ld (%ldK) bytes written to %s.\r\n", static_cast<long>(wbytes), static_cast<long>(wbytes) / 1024, outname);
    if (!image.close()) {
        cprf("\r\nCannot write to binfile %s, it is incomplete!\r\n", outname);
        return -1;
    }
    // An image that lacks records is no success: it is not made.
    if (cut_short) return -1;
    return build.commit() ? 0 : -1;
}
