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

// Reads len bytes of f in chunks: adds them to `read` and to the CRC, and gives
// each chunk to `on_chunk(const std::uint8_t*, std::size_t)`, which returns how
// many of its bytes it took. The bytes before an early end are given too.
enum class ChunkRead { ok, ended, sink_failed };
template <class OnChunk>
ChunkRead fenk_read_chunks(std::FILE* f, std::int32_t len, std::int32_t& read, std::uint16_t& crc, OnChunk&& on_chunk)
{
    std::uint8_t chunk[16 * 1024];
    for (std::int32_t left = len; left > 0;) {
        base::interrupt_point();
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

// The record scan over an image stream, with the read counter `bytes`. The
// scan slides a three-byte window over the stream until it holds the
// signature; the header, body and CRC of the record follow. After a record the
// window starts afresh with the next two bytes.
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
