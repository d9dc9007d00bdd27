// MB: an image from a ".lst" listing and the body files it names. Identifier,
// version and description come from the line; body, body_len and stamp from
// the body file (a record without a body gets the time it was built).
#include "base/byte_order.h"
#include "base/console.h"
#include "image/build.h"
#include "image/listing_line.h"
#include "image/record.h"
#include "image/record_scan.h"
#include "image/stamp.h"
#include "image/tools.h"

#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

int fenk_makebinb(const char* filename)
{
    ConsoleLines lines;  // the console in blocks
    Build build(filename);
    if (!build.ok()) return -1;
    std::FILE* const listing = build.listing();
    OutFile& image = build.image();
    const char* const outname = build.outname();
    // Every failure below returns at once: the Build closes and removes what it made.

    ByteCount counter = 0;
    char buf[LINE_SIZE];
    bool holds_nul = false;
    FENK_CMD_STR cmd;
    while (fenk_next_listing_line(listing, buf, holds_nul)) {
        if (LineProblem p = fenk_listing_line_problem(buf, holds_nul); p != LineProblem::none) {
            report_line_problem(p, filename, buf);
            return -1;
        }
        fenk_read_cmd_str_b_by_buf(&cmd, buf);
        cprf("\r\nCMD %02X '%s' + %s ", static_cast<unsigned>(cmd.id), cmd.desc, cmd.body_file);

        time_t now = std::time(nullptr);
        struct tm when;
        localtime_r(&now, &when);
        fenk_make_stamp(when, cmd.date, cmd.time);
        const bool has_body = std::strcmp(cmd.body_file, NO_FILE) != 0;
        // The body file is opened once, without a stream: its time stamps the
        // record, then its bytes are copied.
        struct FdCloser {
            int fd = -1;
            ~FdCloser() { reset(); }
            void reset()
            {
                if (fd >= 0) ::close(fd);
                fd = -1;
            }
        } body_file;
        struct stat body_info;
        if (has_body) {
            body_file.fd = fenk_open_read_fd(cmd.body_file, body_info);
            if (body_file.fd < 0) {
                cprf("\r\nCannot open bodyfile %s for read!\r\n", cmd.body_file);
                return -1;
            }
            if (build.is_old_image(body_info, cmd.body_file)) return -1;
            localtime_r(&body_info.st_mtime, &when);
            fenk_make_stamp(when, cmd.date, cmd.time);
        }

        const std::uint8_t id = cmd.id;
        std::uint8_t date[4], time[2], ver[2];
        store_be32(date, cmd.date);
        store_be16(time, cmd.time);
        store_be16(ver, cmd.ver);
        if (!fenk_write_counted(image, SIGNATURE, 3, counter, "\r\nCannot write signature to binfile at %08lX\r\n") ||
            !fenk_write_counted(image, &id, 1, counter, "\r\nCannot write ID to binfile at %08lX\r\n") ||
            !fenk_write_counted(image, date, 4, counter, "\r\nCannot write date to binfile at %08lX\r\n") ||
            !fenk_write_counted(image, time, 2, counter, "\r\nCannot write time to binfile at %08lX\r\n") ||
            !fenk_write_counted(image, &cmd.desc_len, 1, counter, "\r\nCannot write desc_len to binfile at %08lX\r\n") ||
            !fenk_write_counted(image, cmd.desc, cmd.desc_len, counter, "\r\nCannot write desc to binfile at %08lX\r\n") ||
            !fenk_write_counted(image, ver, 2, counter, "\r\nCannot write ver to binfile at %08lX\r\n"))
            return -1;

        if (!has_body) {
            const std::uint8_t zero[4] = {0, 0, 0, 0};
            if (!fenk_write_counted(image, zero, 4, counter, "\r\nCannot write body_len to binfile at %08lX\r\n"))
                return -1;
        } else {
            const int body = body_file.fd;
            // A record's body_len is a signed 32-bit field.
            const ByteCount body_len = S_ISREG(body_info.st_mode) ? static_cast<ByteCount>(body_info.st_size) : -1;
            if (body_len < 0) {
                cprf("\r\nBodyfile %s has no size that can be known: it is no regular file!\r\n", cmd.body_file);
                return -1;
            }
            if (body_len > INT32_MAX) {
                cprf("\r\nBodyfile %s is too big for a record!\r\n", cmd.body_file);
                return -1;
            }
            std::uint8_t len[4];
            store_le32(len, static_cast<std::uint32_t>(body_len));
            if (!fenk_write_counted(image, len, 4, counter, "\r\nCannot write body_len to binfile at %08lX\r\n"))
                return -1;
            std::uint16_t crc = 0;
            ByteCount offset = 0;  // bytes read from the body file
            const auto read_body = [body](std::uint8_t* p, std::size_t n) { return fenk_read_fd(body, p, n); };
            switch (fenk_copy_body(read_body, body_len, image, offset, counter, crc)) {
            case ChunkRead::ended:
                cprf("\r\nCannot read from bodyfile %s at %08lX\r\n", cmd.body_file, static_cast<unsigned long>(offset));
                return -1;
            case ChunkRead::sink_failed:
                cprf("\r\nCannot copy bodyfile to binfile at %08lX\r\n", static_cast<unsigned long>(counter));
                return -1;
            case ChunkRead::ok: break;
            }
            body_file.reset();
            cprf("CRC %04X", static_cast<unsigned>(crc));
            std::uint8_t crcbytes[2];
            store_le16(crcbytes, crc);
            if (!fenk_write_counted(image, crcbytes, 2, counter, "\r\nCannot write crc to binfile at %08lX\r\n"))
                return -1;
        }
        if (std::feof(listing)) break;
    }
    if (fenk_listing_read_failed(listing, filename)) return -1;
    if (!fenk_write_padding(image, counter)) {
        cprf("\r\nCannot write kilobyte boundary padding to binfile at %08lX\r\n", static_cast<unsigned long>(counter));
        return -1;
    }
    if (!image.close()) {
        cprf("\r\nCannot write to binfile %s, it is incomplete!\r\n", outname);
        return -1;
    }
    if (!build.commit()) return -1;
    cprf("\r\n%ld (%ldK) bytes written to %s.\r\n", static_cast<long>(counter), static_cast<long>(counter) / 1024, outname);
    return 0;
}
