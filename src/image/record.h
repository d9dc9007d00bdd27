// The image record format: the command record layout, its CRC-16, the record
// descriptor, the base name, the record scan shared by every image reader, and
// the output stream with its byte counter shared by every image writer.
//
// Record layout (offsets from the signature, L = desc_len, B = body_len):
//   0 signature 7F F0 55 | 3 id | 4 date (BE, BCD YYYYMMDD) | 8 time (BE, BCD HHMM)
//   10 desc_len | 11 desc | 11+L ver (BE) | 13+L body_len (LE, signed 32)
//   17+L body (B > 0 only) | 17+L+B crc (LE, B > 0 only)
#pragma once

#include "platform/interrupt.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

constexpr std::size_t NAME_SIZE = 255;        // file-name buffers, terminator included
constexpr std::size_t DESC_SIZE = 256;        // a stored description is at most 255 bytes
constexpr std::size_t KILOBYTE = 1024;
constexpr std::uint8_t SIGNATURE[3] = {0x7F, 0xF0, 0x55};
constexpr const char* NO_FILE = "NO_FILE";

// One command record in memory. Descriptions are kept whole (0 to 255 bytes, the
// full range a record can store) so that splitting and rebuilding an image loses
// nothing; desc_len is therefore unsigned.
struct FENK_CMD_STR {
    std::uint8_t id;
    std::uint32_t date;
    std::uint16_t time;
    std::uint8_t desc_len;
    char desc[DESC_SIZE];
    std::uint16_t ver;
    std::int32_t body_len;
    char body_file[NAME_SIZE];
    char src_file[NAME_SIZE];
    std::uint16_t read_crc;
    std::uint16_t calculated_crc;
    std::int16_t crc_ok;
};

// Sets the blank state; src_file is left as it was.
void fenk_blank_cmd(FENK_CMD_STR& cmd);

extern const std::uint16_t crctable[256];

// CRC-16/XMODEM, one body byte at a time, starting from 0.
inline std::uint16_t calculate_crc(std::uint16_t cur_crc, std::uint8_t inbyte)
{
    return static_cast<std::uint16_t>((cur_crc << 8) ^ crctable[((cur_crc >> 8) ^ inbyte) & 0xFF]);
}

// The same over n bytes, eight at a time.
std::uint16_t calculate_crc(std::uint16_t crc, const std::uint8_t* p, std::size_t n);

// Reads len bytes of f in chunks: adds them to `read` and to the CRC, and gives
// each chunk to `on_chunk(const std::uint8_t*, std::size_t)`, which returns how
// many of its bytes it took. The bytes before an early end are given too.
enum class ChunkRead { ok, ended, sink_failed };
template <class OnChunk>
ChunkRead fenk_read_chunks(std::FILE* f, std::int32_t len, std::int32_t& read, std::uint16_t& crc, OnChunk&& on_chunk)
{
    std::uint8_t chunk[16 * 1024];
    for (std::int32_t left = len; left > 0;) {
        platform::interrupt_point();
        const std::size_t want = std::min(static_cast<std::size_t>(left), sizeof chunk);
        const std::size_t got = std::fread(chunk, 1, want, f);
        read += static_cast<std::int32_t>(got);
        left -= static_cast<std::int32_t>(got);
        crc = calculate_crc(crc, chunk, got);
        if (got > 0 && on_chunk(static_cast<const std::uint8_t*>(chunk), got) != got) return ChunkRead::sink_failed;
        if (got < want) return ChunkRead::ended;
    }
    return ChunkRead::ok;
}

// Reverses cnt bytes in place (cnt at most 255); returns cnt.
int fenk_reverse_bytes(void* start, int cnt);

// Length of an open file; the position is left where it was.
std::int32_t fenk_filesize(std::FILE* stream);

// The name up to its first '.' that is not its first character.
std::string fenk_basename(const char* filename);

// Joins base and suffix into out (NAME_SIZE bytes). False when the result would
// not fit in 254 characters.
bool fenk_join_name(char* out, const std::string& base, const char* suffix);

// Makes a stamp from a broken-down local time.
void fenk_make_stamp(const struct tm& when, std::uint32_t& date, std::uint16_t& time);

// Turns a stamp back into a time value. False when its digits form no valid
// calendar time (non-decimal digits, month 0 or 13, 31 February, 25:00 ...).
bool fenk_stamp_to_time(std::uint32_t date, std::uint16_t time, time_t& out);

// Identity of an existing file, for refusing to overwrite an input with an output.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
FileId file_id(const char* path);
FileId file_id(std::FILE* open_file);
bool same_file(const FileId& a, const FileId& b);

// Prints the message that refuses an output name that is too long.
void report_name_too_long(const std::string& base, const char* suffix);
// Prints the message that refuses to overwrite an input with an output.
void report_would_overwrite(const char* input, const char* output);

// The record scan over an image stream, with the read counter `bytes`.
class RecordScanner {
public:
    explicit RecordScanner(std::FILE* image) : f_(image) {}

    // Receives the raw bytes of each header field as read (before any byte
    // reversal), for readers that copy records as stored.
    struct FieldSink {
        virtual ~FieldSink() = default;
        // Returns false when the field could not be stored; the scan then stops.
        virtual bool field(int index, const std::uint8_t* raw, std::size_t n) = 0;
    };
    // Field indices passed to FieldSink::field.
    enum Field { F_ID, F_DATE, F_TIME, F_DESC_LEN, F_DESC, F_VER, F_BODY_LEN };

    // Scan to the next signature. False when the image ended.
    bool next_record();

    enum class Result { ok, premature_end, sink_failed };
    // Reads the header fields into a blank descriptor.
    Result read_header(FENK_CMD_STR& cmd, FieldSink* sink = nullptr);

    // Reads body_len body bytes in chunks, feeding each chunk to the CRC and to
    // `on_chunk(const std::uint8_t*, std::size_t)`, which returns how many of
    // its bytes it stored. The bytes before an early end are fed too.
    template <class OnChunk>
    Result read_body(FENK_CMD_STR& cmd, OnChunk&& on_chunk)
    {
        std::uint16_t crc = 0;
        const ChunkRead r = fenk_read_chunks(f_, cmd.body_len, bytes, crc, on_chunk);
        cmd.calculated_crc = crc;
        return r == ChunkRead::ok ? Result::ok : r == ChunkRead::ended ? Result::premature_end : Result::sink_failed;
    }

    // Reads the stored CRC and sets read_crc and crc_ok.
    Result read_crc(FENK_CMD_STR& cmd);

    // Scan step 5: resumes after a record. False when the image ended.
    bool resume();

    // An image that ended inside a record: "Premature EOF reached ..." or, when
    // a read failed, "Reading ... failed!".
    void report_early_end(const char* filename);
    // At the end of a scan: true when a read of the image failed, so that the
    // scan stopped as if the image had ended (with its message, unless
    // report_early_end gave it).
    bool end_failed(const char* filename);

    std::int32_t bytes = 0;  // the read counter

private:
    int read_window_byte(std::uint8_t& w);
    std::size_t read_field(void* dst, std::size_t n);

    std::FILE* f_;
    std::uint8_t w1_ = 0, w2_ = 0, w3_ = 0;
    bool started_ = false;
    bool failure_reported_ = false;
};

// The scan of L: every whole record of the image, in order, given to
// `on_record(const FENK_CMD_STR&)`. A premature end in a header or at a CRC ends
// the scan quietly; one inside a body makes the result false.
template <class OnRecord>
bool fenk_scan_records(RecordScanner& scan, OnRecord&& on_record)
{
    FENK_CMD_STR cmd;
    while (scan.next_record()) {
        if (scan.read_header(cmd) != RecordScanner::Result::ok) break;
        if (cmd.body_len > 0) {
            if (scan.read_body(cmd, [](const std::uint8_t*, std::size_t n) { return n; }) != RecordScanner::Result::ok)
                return false;
            if (scan.read_crc(cmd) != RecordScanner::Result::ok) break;
        }
        on_record(static_cast<const FENK_CMD_STR&>(cmd));
        if (!scan.resume()) break;
    }
    return true;
}

// A byte-counting buffered output file. The first write reaches the file at
// once, so an output that can take no byte at all fails at its first field;
// later failures show at the write during which the buffer could not be stored,
// and at close.
class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();

    bool open(const char* path, bool append = false);
    bool is_open() const { return fd_ >= 0; }
    // Writes n bytes; returns the number taken (n, or fewer after a failure).
    std::size_t write(const void* data, std::size_t n);
    bool put(std::uint8_t b)
    {
        if (len_ < sizeof buf_ && !failed_ && !first_) {
            buf_[len_++] = b;
            return true;
        }
        return write(&b, 1) == 1;
    }
    // Flushes and closes; false when any byte could not be stored.
    bool close();
    bool failed() const { return failed_; }

private:
    bool flush();

    int fd_ = -1;
    bool failed_ = false;
    bool first_ = true;
    std::size_t len_ = 0;
    std::uint8_t buf_[64 * 1024];
};

// Writes the kilobyte boundary padding after `written` bytes. Adds the bytes
// stored to `written`; false on a short write.
bool fenk_write_padding(OutFile& out, std::int32_t& written);

// Opens an input file for reading, byte for byte. A directory is refused like a
// file that cannot be opened.
std::FILE* fenk_open_read(const char* path);

// Set by the workers that create an image file (R and MB) once they have created
// or emptied it in this run; READ and WRITE delete their temporary image only then.
extern bool image_output_created;
