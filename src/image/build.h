// What the image tools share: the steps of the extractors (XB, X) and the
// opening steps of the builders (MB, M); reading a listing line by line;
// refusing listings that would overwrite their own inputs; counted writes with
// an output counter.
#pragma once

#include "image/record.h"
#include "image/record_scan.h"

#include <cstdio>
#include <string>

constexpr std::size_t LINE_SIZE = 1024;  // a listing line holds at most 1023 characters

// Reads the next line of the list into buf (at most LINE_SIZE - 1 characters),
// its line feed removed. False when the list ends: no more lines, or an empty
// line. `holds_nul` tells whether the line holds a NUL byte, which would cut it
// short as text.
bool fenk_next_listing_line(std::FILE* listing, char (&buf)[LINE_SIZE], bool& holds_nul);

// True (after a message) when a read of the listing failed: the list then
// ended early, and the image would lack the lines after it.
bool fenk_listing_read_failed(std::FILE* listing, const char* listing_name);

// True (after a message) when an input file that a listing line names (its
// status as opened) is the output image that the build would replace.
bool fenk_input_is_output(const struct stat& input, const char* input_name, const FileId& output,
                          const char* output_name);

// Writes n bytes to an output and adds what was stored to counter. On a short
// write prints `message` (a format with one %08lX) with the counter as it stood
// before the write, and returns false.
bool fenk_write_counted(OutFile& out, const void* data, std::size_t n, ByteCount& counter, const char* message);

// Copies a record body of body_len bytes from `in` to the image and computes
// its CRC from 0. `read` goes up by the bytes read, `counter` by the bytes the
// image took. Stops at the first byte that does not come or is not taken.
ReadResult fenk_copy_body(std::FILE* in, ByteCount body_len, OutFile& image, ByteCount& read, ByteCount& counter,
                         std::uint16_t& crc);
// The same from any source (see fenk_read_chunks_from).
template <class ReadSome>
ReadResult fenk_copy_body(ReadSome&& read_some, ByteCount body_len, OutFile& image, ByteCount& read,
                         ByteCount& counter, std::uint16_t& crc)
{
    crc = 0;
    return fenk_read_chunks_from(read_some, body_len, read, crc, [&](const std::uint8_t* p, std::size_t n) {
        const std::size_t taken = image.write(p, n);
        counter += static_cast<ByteCount>(taken);
        return taken;
    });
}

// The steps the extractors (XB, X) share: the listing and the image they
// open, the scan over the image, the names of the files they make, and their
// closing line.
class Extraction {
public:
    // Checks the name (a base name that a listing column cannot hold is
    // refused), forms the listing name (base name + list_suffix), refuses an
    // image that is its own listing, prepares the listing and opens the image. When that fails, ok() is false after the message.
    // Whether a builder takes the records' descriptions from the listing (XB's
    // bodies carry none) or from the files it names (X's command files).
    enum class Descriptions { rebuild_the_image, only_shown };
    Extraction(const char* filename, const char* list_suffix, Descriptions descriptions);
    ~Extraction();
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    bool ok() const { return image_ != nullptr; }
    RecordScanner& scan() { return scan_; }
    const char* filename() const { return filename_; }

    // The name of output number n: base name + prefix + two digits (".B07").
    // False after the message when it is too long.
    bool output_name(const char* prefix, int n, char (&out)[NAME_SIZE]);
    // Opens an output (a body or command file) of this extraction; false after
    // the message, also when the name is the image itself.
    bool open_output(OutFile& out, const char* name);
    // Adds the line of record number `record` to the listing; false after the
    // message. A description that the line cannot hold whole, when the
    // listing rebuilds it, makes finish() fail after making every file.
    bool append_listing_line(int record, const char* name, const FENK_CMD_STR& cmd);
    // After a record's console line: the note on a description that its
    // listing line could not hold whole.
    void end_record();
    // The end of the scan: -1 when a read of the image failed or the listing
    // could not be written; otherwise makes the listing and every output under
    // their names, prints how many bytes were processed and returns 0 (-1
    // when a description was altered on its way into the listing). Until
    // then no file of the user's is changed: a failed extraction leaves none.
    int finish();

private:
    const char* filename_;
    std::string base_;
    char listname_[NAME_SIZE];
    std::FILE* image_ = nullptr;
    FileId input_;
    RecordScanner scan_{nullptr};
    OutputBatch outputs_;
    OutFile listing_;
    bool listing_reported_ = false;
    bool descriptions_rebuild_;
    bool descriptions_altered_ = false;
    int altered_record_ = 0;
};

// The files a builder (MB, M) works with. It checks the name, forms the image
// name (base name + ".bin"), opens the listing, refuses a listing that is the
// image, and opens the image as an output (made under its name by commit()),
// keeping the identity of the image it would replace for the files the lines
// name. When that fails, ok() is false after the message. The listing is
// closed, and an image not committed is removed, when the Build goes.
class Build {
public:
    explicit Build(const char* filename);
    ~Build();
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;

    bool ok() const { return listing_ != nullptr; }
    std::FILE* listing() const { return listing_; }
    OutFile& image() { return image_; }
    const char* outname() const { return outname_; }
    // True (after a message) when an opened input is the image being replaced.
    bool is_old_image(const struct stat& input, const char* input_name) const
    {
        return fenk_input_is_output(input, input_name, old_image_, outname_);
    }
    bool commit() { return outputs_.commit(); }

private:
    char outname_[NAME_SIZE];
    OutputBatch outputs_;
    OutFile image_;
    FileId old_image_;
    std::FILE* listing_ = nullptr;
};
