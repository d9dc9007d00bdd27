// Reading records from a stream: the scan for signatures that every image
// reader performs, with its read counter, and the chunked body reader that the
// scan and the builders share.
#pragma once

#include "base/interrupt.h"
#include "image/crc16.h"
#include "image/record.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// How a read of a field or a body ended: whole, at an early end of its
// source (or a failed read), or at a sink that did not take its bytes.
enum class ReadResult { ok, premature_end, sink_failed };

// A run of bytes a source gives in place.
struct Chunk {
    const std::uint8_t* data;
    std::size_t size;
};

namespace image {
// Reads len bytes from `next_chunk(std::size_t most)`, which gives a Chunk of
// 1 to `most` bytes, or none at the end or after a failure: adds them to
// `read` and to the CRC, and gives each chunk to
// `on_chunk(const std::uint8_t*, std::size_t)`, which returns how many of its
// bytes it took. The bytes before an early end are given too.
template <class NextChunk, class OnChunk>
ReadResult read_chunks(NextChunk&& next_chunk, base::ByteCount len, base::ByteCount& read, std::uint16_t& crc,
                       OnChunk&& on_chunk)
{
    for (base::ByteCount left = len; left > 0;) {
        base::interrupt_point();
        const Chunk c = next_chunk(static_cast<std::size_t>(std::min<base::ByteCount>(left, base::ByteCount{1} << 30)));
        if (c.size == 0) return ReadResult::premature_end;
        read += static_cast<base::ByteCount>(c.size);
        left -= static_cast<base::ByteCount>(c.size);
        crc = calculate_crc(crc, c.data, c.size);
        if (on_chunk(c.data, c.size) != c.size) return ReadResult::sink_failed;
    }
    return ReadResult::ok;
}

// The same from `read_some(std::uint8_t*, std::size_t)`, which copies up to
// that many bytes, fewer only at the end or on a failure.
template <class ReadSome, class OnChunk>
ReadResult read_chunks_from(ReadSome&& read_some, base::ByteCount len, base::ByteCount& read, std::uint16_t& crc,
                            OnChunk&& on_chunk)
{
    std::uint8_t buf[64 * 1024];
    const auto next_chunk = [&](std::size_t most) { return Chunk{buf, read_some(buf, std::min(most, sizeof buf))}; };
    return read_chunks(next_chunk, len, read, crc, on_chunk);
}
}  // namespace image

// The record scan over an image stream, with the read counter `bytes`. The
// scan slides a three-byte window over the stream until it holds the
// signature; the header, body and CRC of the record follow. After a record the
// window starts afresh with the next two bytes.
//
// The scanner reads the stream in large blocks into its own buffer: between
// records it skips to the next signature byte with memchr, and fields and
// bodies are taken from the buffer in place. The read counter counts as the
// byte-by-byte scan does: every window byte tried, the one that found the end
// too, and every field and body byte read.
class RecordScanner {
public:
    explicit RecordScanner(std::FILE* image) : f_(image) {}

    // Receives the raw bytes of each header field as read (before any byte
    // reversal), for readers that copy records as stored.
    struct FieldSink {
        virtual ~FieldSink() = default;
        // Returns false when the field could not be stored; the scan then stops.
        virtual bool field(image::Field f, const std::uint8_t* raw, std::size_t n) = 0;
    };
    // Scan to the next signature. False when the image ended.
    bool next_record();

    // Reads the header fields into a blank descriptor; `sink` gets each
    // field's raw bytes with its image::Field.
    ReadResult read_header(FENK_CMD_STR& cmd, FieldSink* sink = nullptr);

    // Reads body_len body bytes in chunks, feeding each chunk to the CRC and to
    // `on_chunk(const std::uint8_t*, std::size_t)`, which returns how many of
    // its bytes it stored. The bytes before an early end are fed too.
    template <class OnChunk>
    ReadResult read_body(FENK_CMD_STR& cmd, OnChunk&& on_chunk)
    {
        std::uint16_t crc = 0;
        const ReadResult r =
            image::read_chunks([this](std::size_t most) { return take(most); }, cmd.body_len, bytes, crc, on_chunk);
        cmd.calculated_crc = crc;
        return r;
    }

    // Reads the stored CRC and sets read_crc and crc_ok.
    ReadResult read_crc(FENK_CMD_STR& cmd);

    // Resumes after a record: the window is filled afresh with the next two
    // bytes. False when the image ended.
    bool resume();

    // An image that ended inside a record: "Premature EOF reached ..." or, when
    // a read failed, "Reading ... failed!".
    void report_early_end(const char* filename);
    // At the end of a scan: true when a read of the image failed, so that the
    // scan stopped as if the image had ended (with its message, unless
    // report_early_end gave it).
    bool end_failed(const char* filename);

    base::ByteCount bytes = 0;  // the read counter

    // Counts, from now on, the bytes that lie outside the records (for
    // bytes_outside_records(); it costs a look at every byte skipped).
    void count_bytes_outside_records() { count_outside_ = true; }
    // The bytes of the image that a build from its records would not give
    // back: every byte before the last record that is no part of a record,
    // and every byte after it but the 0xFF of an erased module.
    base::ByteCount bytes_outside_records() const;

private:
    // Refills the empty buffer; false when the stream gave nothing more.
    bool fill();
    // Whether a read has gone past the stream's end (or its failure).
    bool at_end() const { return ended_; }
    int read_window_byte(std::uint8_t& w);
    // Takes the bytes before the next possible signature, when the window
    // holds no signature byte; they cannot start a record.
    void skip_to_signature_byte();
    std::size_t read_field(void* dst, std::size_t n);
    // Up to `most` bytes of the buffer in place, refilled when empty; none
    // when the stream ended.
    Chunk take(std::size_t most);

    std::FILE* f_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, len_ = 0;
    bool drained_ = false;  // the stream ended or failed on a fill
    bool ended_ = false;
    std::uint8_t w1_ = 0, w2_ = 0, w3_ = 0;
    bool started_ = false;
    bool failure_reported_ = false;
    // Bytes that passed through the window (outside fields and bodies), and
    // those of them that are not 0xFF; their counts at the last signature.
    bool count_outside_ = false;
    base::ByteCount window_bytes_ = 0, window_not_blank_ = 0, records_ = 0;
    base::ByteCount outside_before_last_ = 0, not_blank_at_last_ = 0;
};

namespace image {
// The scan of L: every whole record of the image, in order, given to
// `on_record(const FENK_CMD_STR&)`. A premature end in a header or at a CRC ends
// the scan quietly; one inside a body makes the result false.
template <class OnRecord>
bool scan_records(RecordScanner& scan, OnRecord&& on_record)
{
    FENK_CMD_STR cmd;
    while (scan.next_record()) {
        if (scan.read_header(cmd) != ReadResult::ok) break;
        if (cmd.body_len > 0) {
            if (scan.read_body(cmd, [](const std::uint8_t*, std::size_t n) { return n; }) != ReadResult::ok)
                return false;
            if (scan.read_crc(cmd) != ReadResult::ok) break;
        }
        on_record(static_cast<const FENK_CMD_STR&>(cmd));
        if (!scan.resume()) break;
    }
    return true;
}
}  // namespace image
