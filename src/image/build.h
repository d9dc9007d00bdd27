// What the builders (MB, M) share: their opening steps and files, reading a
// listing line by line, refusing listings that would overwrite their own
// inputs, and copying a body with its CRC.
#pragma once

#include "base/names.h"
#include "image/listing_line.h"
#include "image/record.h"
#include "image/record_scan.h"

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <string>

namespace image {
// The length of a body file as a record stores it (a signed 32-bit field);
// false after the message when it cannot be known (no regular file) or does
// not fit.
bool body_length(const struct stat& info, const char* name, std::int32_t& len);
}  // namespace image

constexpr std::size_t LINE_SIZE = 1024;  // a listing line holds at most 1023 characters

namespace image {
// Reads the next line of the list into buf (at most LINE_SIZE - 1 characters),
// its line feed removed. False when the list ends: no more lines, or an empty
// line. `holds_nul` tells whether the line holds a NUL byte, which would cut it
// short as text.
bool next_listing_line(std::FILE* listing, char (&buf)[LINE_SIZE], bool& holds_nul);

// True (after a message) when a read of the listing failed: the list then
// ended early, and the image would lack the lines after it.
bool listing_read_failed(std::FILE* listing, const char* listing_name);

// True (after a message) when an input file that a listing line names (its
// status as opened) is the output image that the build would replace.
bool input_is_output(const struct stat& input, const char* input_name, const base::FileId& output,
                     const char* output_name);

// Copies a record body of body_len bytes from `in` to the image and computes
// its CRC from 0. `read` goes up by the bytes read, `counter` by the bytes the
// image took. Stops at the first byte that does not come or is not taken.
ReadResult copy_body(std::FILE* in, base::ByteCount body_len, base::OutFile& image, base::ByteCount& read,
                     base::ByteCount& counter, std::uint16_t& crc);
// The same from any source (see image::read_chunks_from).
template <class ReadSome>
ReadResult copy_body(ReadSome&& read_some, base::ByteCount body_len, base::OutFile& image, base::ByteCount& read,
                     base::ByteCount& counter, std::uint16_t& crc)
{
    crc = 0;
    return read_chunks_from(read_some, body_len, read, crc, [&](const std::uint8_t* p, std::size_t n) {
        const std::size_t taken = image.write(p, n);
        counter += static_cast<base::ByteCount>(taken);
        return taken;
    });
}
}  // namespace image

// The files a builder (MB, M) works with. It checks the name, forms the image
// name (base name + ".bin"), opens the listing, refuses a listing that is the
// image, and opens the image as an output (made under its name by commit()),
// keeping the identity of the image it would replace for the files the lines
// name. When that fails, ok() is false after the message. The listing is
// closed, and an image not committed is removed, when the Build goes.
class Build {
public:
    // `write_to`, when given, is where the image is written instead of its
    // name (a composite's working image); outname() stays its name.
    explicit Build(const char* filename, const char* write_to = nullptr);
    ~Build();
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;

    bool ok() const { return listing_ != nullptr; }
    std::FILE* listing() const { return listing_; }
    // The next line of the listing into current_line(); false when the list ends.
    bool next_line() { return image::next_listing_line(listing_, line_, holds_nul_); }
    const char* current_line() const { return line_; }
    // What keeps current_line() from being taken whole, as the listing's name says.
    LineProblem line_problem() const { return image::listing_line_problem(line_, holds_nul_); }
    base::OutFile& image() { return image_; }
    const char* outname() const { return outname_; }
    // A file that the listing names, made the path to open: a relative name is
    // in the listing's folder. False (after a message) when that path is too long.
    bool locate(char (&listed)[NAME_SIZE]) const;
    // True (after a message) when an opened input is the image being replaced.
    bool is_old_image(const struct stat& input, const char* input_name) const
    {
        return image::input_is_output(input, input_name, old_image_, outname_);
    }
    bool commit() { return outputs_.commit(); }

private:
    char outname_[NAME_SIZE];
    std::string folder_;  // the listing's
    base::OutputBatch outputs_;
    base::OutFile image_;
    base::FileId old_image_;
    std::FILE* listing_ = nullptr;
    char line_[LINE_SIZE];
    bool holds_nul_ = false;
};
