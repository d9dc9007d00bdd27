#include "image/build.h"

#include "base/console.h"
#include "base/names.h"
#include "image/listing_line.h"

#include <cstring>

bool image::next_listing_line(std::FILE* listing, char (&buf)[LINE_SIZE], bool& holds_nul)
{
    base::interrupt_point();
    std::size_t n = 0;
    // Stops one short of the buffer to leave room for the terminator; the rest of a longer line
    // comes with the next call.
    while (n < LINE_SIZE - 1) {
        const int c = getc_unlocked(listing);
        if (c == EOF) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    if (n == 0) return false;
    // Must run before the line feed is replaced, or that NUL would be counted as the line's own.
    holds_nul = std::memchr(buf, '\0', n) != nullptr;
    if (buf[n - 1] == '\n') buf[n - 1] = '\0';
    // A line that begins with a NUL looks empty as text, but is still returned so that the caller
    // can report it instead of ending the list.
    return holds_nul || buf[0] != '\0';
}

bool image::listing_read_failed(std::FILE* listing, const char* listing_name)
{
    // next_listing_line returns false for a read error as for the end, so this is asked once the
    // lines stop.
    if (!std::ferror(listing)) return false;
    cprf("\r\nReading %s failed!\r\n", listing_name);
    return true;
}

bool image::input_is_output(const struct stat& input, const char* input_name, const base::FileId& output,
                            const char* output_name)
{
    if (!output.exists || input.st_dev != output.dev || input.st_ino != output.ino) return false;
    report_would_overwrite(input_name, output_name);
    return true;
}

ReadResult image::copy_body(std::FILE* in, base::ByteCount body_len, base::OutFile& image, base::ByteCount& read,
                            base::ByteCount& counter, std::uint16_t& crc)
{
    return image::copy_body([in](std::uint8_t* p, std::size_t n) { return std::fread(p, 1, n, in); }, body_len, image,
                            read, counter, crc);
}

Build::Build(const char* filename, const char* write_to)
{
    outname_[0] = '\0';
    if (filename[0] == '\0') {
        cprf("\r\nFilename is invalid!\r\n");
        return;
    }
    folder_ = base::folder_of(filename);
    const std::string base = base::output_base_name(filename);
    if (!base::join_name(outname_, base, ".bin")) {
        report_name_too_long(base, ".bin");
        return;
    }
    std::FILE* listing = base::open_read(filename);
    if (!listing) {
        report_open_failed(filename, errno);
        return;
    }
    const char* target = write_to ? write_to : outname_;
    old_image_ = base::file_id(target);
    if (base::same_file(base::file_id(listing), old_image_)) {
        report_would_overwrite(filename, outname_);
        std::fclose(listing);
        return;
    }
    if (!outputs_.open(image_, target)) {
        std::fclose(listing);
        return;
    }
    listing_ = listing;
}

bool Build::locate(char (&listed)[NAME_SIZE]) const
{
    if (folder_.empty() || std::strcmp(listed, NO_FILE) == 0) return true;
    const std::string path = base::beside(folder_, listed);
    if (path.size() > NAME_SIZE - 1) {
        report_name_too_long(folder_, listed);
        return false;
    }
    // Fits with its terminator, thanks to the length check above.
    std::strcpy(listed, path.c_str());
    return true;
}

Build::~Build()
{
    if (listing_) std::fclose(listing_);
}
