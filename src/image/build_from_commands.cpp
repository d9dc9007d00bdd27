// M: an image from a ".lsc" listing and the command files it names, records
// copied in listing order with their CRC computed anew.
#include "base/byte_order.h"
#include "base/console.h"
#include "base/sizes.h"
#include "image/build.h"
#include "image/listing_line.h"
#include "image/record.h"
#include "image/record_scan.h"
#include "image/tools.h"

#include <cstring>
#include <unistd.h>

namespace {

// What a failed write of each header field says.
constexpr const char* kFieldMessages[image::HEADER_FIELDS] = {
    "\r\nCannot write cmd_id to binfile at %08lX\r\n",   "\r\nCannot write date to binfile at %08lX\r\n",
    "\r\nCannot write time to binfile at %08lX\r\n",     "\r\nCannot write desc_len to binfile at %08lX\r\n",
    "\r\nCannot write desc to binfile at %08lX\r\n",     "\r\nCannot write ver to binfile at %08lX\r\n",
    "\r\nCannot write body_len to binfile at %08lX\r\n",
};

// How the copy of one command file ended.
enum class Copied { whole, cut_short, failed };

// A command file, open for reading, closed when it goes.
struct CommandFile {
    std::FILE* f = nullptr;
    const char* name;
    base::ByteCount bytes = 0;  // read from it
    explicit CommandFile(const char* n) : name(n) {}
    CommandFile(const CommandFile&) = delete;
    CommandFile& operator=(const CommandFile&) = delete;
    ~CommandFile()
    {
        if (f) std::fclose(f);
    }
    bool at_end() const { return std::feof(f) || std::ferror(f); }
    std::size_t read(std::uint8_t* p, std::size_t n)
    {
        const std::size_t got = std::fread(p, 1, n, f);
        bytes += static_cast<base::ByteCount>(got);
        return got;
    }
};

// The signature and the header, copied as stored and read into `header` (the
// description shown); a file that ends inside them is cut short.
Copied copy_header(CommandFile& in, base::OutFile& out, base::ByteCount& wbytes, FENK_CMD_STR& header)
{
    std::uint8_t field[256];
    in.read(field, 3);
    if (in.at_end()) return Copied::cut_short;
    if (std::memcmp(field, SIGNATURE, 3) != 0) {
        cprf("\r\n%s has no valid signature, processing stopped.\r\n", in.name);
        return Copied::failed;
    }
    if (!image::write_counted(out, field, 3, wbytes, "\r\nCannot write signature to binfile at %08lX\r\n"))
        return Copied::failed;
    image::blank_command(header);
    for (int i = image::ID; i < image::HEADER_FIELDS; ++i) {
        const auto f = static_cast<image::Field>(i);
        const std::size_t size = image::field_size(f, header.desc_len);
        const std::size_t got = in.read(field, size);
        if (f == image::ID && got == 1) cprf("%02X ", static_cast<unsigned>(field[0]));
        if (f == image::DESC) {
            char text[257];
            std::memcpy(text, field, got);
            text[got] = '\0';
            cprf("'%s' ", text);
        }
        if (in.at_end()) return Copied::cut_short;
        image::load_field(header, f, field);
        if (!image::write_counted(out, field, size, wbytes, kFieldMessages[f])) return Copied::failed;
    }
    return Copied::whole;
}

// The body and its CRC, computed anew.
Copied copy_body(CommandFile& in, const FENK_CMD_STR& header, base::OutFile& out, base::ByteCount& wbytes)
{
    std::uint16_t crc = 0;
    switch (image::copy_body(in.f, header.body_len, out, in.bytes, wbytes, crc)) {
    case ReadResult::premature_end:
        cprf("\r\nCannot read from cmdfile %s at %08lX\r\n", in.name, static_cast<unsigned long>(in.bytes) + 1);
        return Copied::failed;
    case ReadResult::sink_failed:
        cprf("\r\nCannot write command body to binfile at %08lX\r\n", static_cast<unsigned long>(wbytes));
        return Copied::failed;
    case ReadResult::ok: break;
    }
    cprf("CRC %04X ", static_cast<unsigned>(crc));
    std::uint8_t crcbytes[2];
    store_le16(crcbytes, crc);
    if (!image::write_counted(out, crcbytes, 2, wbytes, "\r\nCannot write crc to binfile at %08lX\r\n"))
        return Copied::failed;
    return Copied::whole;
}

// One command file as a record of the image.
Copied copy_command_file(CommandFile& in, base::OutFile& out, base::ByteCount& wbytes)
{
    FENK_CMD_STR header;
    const Copied c = copy_header(in, out, wbytes, header);
    if (c == Copied::cut_short)
        cprf("\r\nPremature EOF reached while reading %s at position %ld!\r\n", in.name,
             static_cast<long>(in.bytes) + 1);
    if (c != Copied::whole || header.body_len <= 0) return c;
    return copy_body(in, header, out, wbytes);
}

}  // namespace

int fenk_makebin(const char* filename)
{
    ConsoleLines lines;  // the console in blocks
    Build build(filename);
    if (!build.ok()) return -1;
    base::OutFile& out = build.image();
    // Every failure below returns at once: the Build closes and removes what it made.
    base::ByteCount wbytes = 0;
    FENK_CMD_STR cmd;
    // A command file that ends inside its header leaves a partial record and
    // ends the build: the image is finished, but the build did not succeed, so
    // it does not replace the output.
    bool cut_short = false;
    while (!cut_short && build.next_line()) {
        // The description comes from the command file, so only the names count.
        if (LineProblem p = build.line_problem(); p == LineProblem::nul_byte || p == LineProblem::name_too_long) {
            report_line_problem(p, filename, build.current_line());
            return -1;
        }
        fenk_read_cmd_str_by_buf(&cmd, build.current_line());
        if (!build.locate(cmd.body_file)) return -1;
        cprf("%s ", cmd.body_file);
        CommandFile in(cmd.body_file);
        struct stat in_info;
        const int fd = base::open_listed_fd(cmd.body_file, in_info);
        in.f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
        if (!in.f) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            report_open_failed(cmd.body_file, err);
            return -1;
        }
        if (!S_ISREG(in_info.st_mode)) {  // a FIFO or a device: no command file
            cprf("\r\n%s is no regular file!\r\n", cmd.body_file);
            return -1;
        }
        if (build.is_old_image(in_info, cmd.body_file)) return -1;
        const Copied c = copy_command_file(in, out, wbytes);
        if (c == Copied::failed) return -1;
        cut_short = c == Copied::cut_short;
        if (!cut_short) cprf("Done.\r\n");
        if (std::feof(build.listing())) break;
    }
    if (image::listing_read_failed(build.listing(), filename)) return -1;
    if (!image::write_padding(out, wbytes)) {
        cprf("\r\nCannot write kilobyte boundary padding to binfile at %08lX\r\n", static_cast<unsigned long>(wbytes));
        return -1;
    }
    if (!out.close()) {
        cprf("\r\nCannot write to binfile %s, it is incomplete!\r\n", build.outname());
        return -1;
    }
    // An image that lacks records is no success: it is not made.
    if (cut_short || !build.commit()) return -1;
    // The count only for an image that was made.
    cprf("%ld (%ldK) bytes written to %s.\r\n", static_cast<long>(wbytes), static_cast<long>(wbytes) / KILOBYTE,
         build.outname());
    return 0;
}
