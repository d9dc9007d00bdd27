// MB: an image from a ".lst" listing and the body files it names. Identifier,
// version and description come from the line; body, body_len and stamp from
// the body file (a record without a body gets the time of the build).
#include "base/build_time.h"
#include "base/byte_order.h"
#include "base/console.h"
#include "base/sizes.h"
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

namespace {

// What a failed write of each header field says.
constexpr const char* kFieldMessages[image::HEADER_FIELDS] = {
    "\r\nCannot write ID to binfile at %08lX\r\n",       "\r\nCannot write date to binfile at %08lX\r\n",
    "\r\nCannot write time to binfile at %08lX\r\n",     "\r\nCannot write desc_len to binfile at %08lX\r\n",
    "\r\nCannot write desc to binfile at %08lX\r\n",     "\r\nCannot write ver to binfile at %08lX\r\n",
    "\r\nCannot write body_len to binfile at %08lX\r\n",
};

// A body file, opened once without a stream: its time stamps the record, then
// its bytes are copied.
struct BodyFile {
    int fd = -1;
    struct stat info;
    BodyFile() = default;
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
    ~BodyFile() { close(); }
    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The record's stamp: the time of its body file, or of the build. False
// after the message when that time's year (in local time) does not fit.
bool stamp_record(FENK_CMD_STR& cmd, const BodyFile* body, time_t built_at)
{
    if (image::make_stamp(body ? body->info.st_mtime : built_at, cmd.date, cmd.time)) return true;
    if (body)
        cprf("\r\nBodyfile %s was last changed in a year that a record's stamp cannot hold (0000 to 9999)!\r\n",
             cmd.body_file);
    else
        cprf(
            "\r\nThe build time (SOURCE_DATE_EPOCH, or the clock) falls in a year that a record's stamp cannot "
            "hold (0000 to 9999) in this time zone!\r\n");
    return false;
}

// The signature and the header fields of cmd; false after the message.
bool write_header(base::OutFile& out, const FENK_CMD_STR& cmd, base::ByteCount& counter)
{
    if (!image::write_counted(out, SIGNATURE, 3, counter, "\r\nCannot write signature to binfile at %08lX\r\n"))
        return false;
    std::uint8_t field[DESC_SIZE];
    for (int i = image::ID; i < image::HEADER_FIELDS; ++i) {
        const auto f = static_cast<image::Field>(i);
        if (!image::write_counted(out, field, image::store_field(cmd, f, field), counter, kFieldMessages[f]))
            return false;
    }
    return true;
}

// The body's bytes and their CRC; false after the message.
bool copy_body(BodyFile& body, const FENK_CMD_STR& cmd, base::OutFile& out, base::ByteCount& counter)
{
    std::uint16_t crc = 0;
    base::ByteCount offset = 0;  // bytes read from the body file
    const int fd = body.fd;
    const auto read_body = [fd](std::uint8_t* p, std::size_t n) { return base::read_fd(fd, p, n); };
    switch (image::copy_body(read_body, cmd.body_len, out, offset, counter, crc)) {
    case ReadResult::premature_end:
        cprf("\r\nCannot read from bodyfile %s at %08lX\r\n", cmd.body_file, static_cast<unsigned long>(offset));
        return false;
    case ReadResult::sink_failed:
        cprf("\r\nCannot copy bodyfile to binfile at %08lX\r\n", static_cast<unsigned long>(counter));
        return false;
    case ReadResult::ok: break;
    }
    // A file that gives more than its size said (a /proc file says 0) would
    // lose its body silently: its length cannot be known, as for a pipe.
    std::uint8_t more;
    if (base::read_fd(fd, &more, 1) != 0) {
        cprf("\r\nBodyfile %s holds more than its size of %ld bytes: its length cannot be known!\r\n", cmd.body_file,
             static_cast<long>(cmd.body_len));
        return false;
    }
    body.close();
    cprf("CRC %04X", static_cast<unsigned>(crc));
    std::uint8_t crcbytes[2];
    store_le16(crcbytes, crc);
    return image::write_counted(out, crcbytes, 2, counter, "\r\nCannot write crc to binfile at %08lX\r\n");
}

}  // namespace

bool image::body_length(const struct stat& info, const char* name, std::int32_t& len)
{
    if (!S_ISREG(info.st_mode)) {
        cprf("\r\nBodyfile %s has no size that can be known: it is no regular file!\r\n", name);
        return false;
    }
    if (info.st_size > INT32_MAX) {
        cprf("\r\nBodyfile %s is too big for a record!\r\n", name);
        return false;
    }
    len = static_cast<std::int32_t>(info.st_size);
    return true;
}

int fenk_makebinb(const char* filename) { return image::build_from_bodies(filename, nullptr); }

int image::build_from_bodies(const char* filename, const char* write_to)
{
    ConsoleLines lines;  // the console in blocks
    time_t built_at;     // one time for every record without a body
    if (!base::build_time(built_at)) return -1;
    Build build(filename, write_to);
    if (!build.ok()) return -1;
    base::OutFile& out = build.image();
    // Every failure below returns at once: the Build closes and removes what it made.
    base::ByteCount counter = 0;
    FENK_CMD_STR cmd;
    long line = 0, first_cr_line = 0, cr_lines = 0;  // lines that end in CR LF
    while (build.next_line()) {
        ++line;
        if (LineProblem p = build.line_problem(); p != LineProblem::none) {
            report_line_problem(p, filename, build.current_line());
            return -1;
        }
        fenk_read_cmd_str_b_by_buf(&cmd, build.current_line());
        if (cmd.desc_len > 0 && cmd.desc[cmd.desc_len - 1] == '\r' && cr_lines++ == 0) first_cr_line = line;
        if (!build.locate(cmd.body_file)) return -1;
        cprf("\r\nCMD %02X '%s' + %s ", static_cast<unsigned>(cmd.id), cmd.desc, cmd.body_file);

        const bool has_body = std::strcmp(cmd.body_file, NO_FILE) != 0;
        BodyFile body;
        cmd.body_len = 0;
        if (has_body) {
            body.fd = base::open_listed_fd(cmd.body_file, body.info);
            if (body.fd < 0) {
                const int err = errno;
                cprf("\r\nCannot open bodyfile %s for read!\r\n", cmd.body_file);
                report_cause(err);
                return -1;
            }
            if (build.is_old_image(body.info, cmd.body_file) ||
                !image::body_length(body.info, cmd.body_file, cmd.body_len))
                return -1;
        }
        if (!stamp_record(cmd, has_body ? &body : nullptr, built_at)) return -1;
        if (!write_header(out, cmd, counter)) return -1;
        if (has_body && !copy_body(body, cmd, out, counter)) return -1;
        if (std::feof(build.listing())) break;
    }
    if (image::listing_read_failed(build.listing(), filename)) return -1;
    if (!image::write_padding(out, counter)) {
        cprf("\r\nCannot write kilobyte boundary padding to binfile at %08lX\r\n", static_cast<unsigned long>(counter));
        return -1;
    }
    if (!out.close()) {
        cprf("\r\nCannot write to binfile %s, it is incomplete!\r\n", build.outname());
        return -1;
    }
    if (!build.commit()) return -1;
    cprf("\r\n%ld (%ldK) bytes written to %s.\r\n", static_cast<long>(counter), static_cast<long>(counter) / KILOBYTE,
         build.outname());
    // A CR before a line's LF is its description's last character, as XB
    // writes a description that ends in one; a listing saved on Windows gets
    // one on every line, which is said rather than taken in silence.
    if (cr_lines > 0)
        cprf(
            "Note: %ld descriptions of %s end in a CR (the first on line %ld), which each keeps as its last character: "
            "a listing saved with Windows line ends (CR LF) gives every description one; save it with LF line "
            "ends.\r\n",
            cr_lines, filename, first_cr_line);
    return 0;
}
