#include "image/record_scan.h"

#include "base/byte_order.h"
#include "base/console.h"

#include <algorithm>
#include <cstring>

namespace {

// Large enough that a read costs little per byte, small enough to stay in the
// cache: the copy out of the kernel then runs at memory speed.
constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

bool RecordScanner::fill()
{
    if (drained_) return false;
    if (buf_.empty()) {
        // A small image needs no large buffer.
        const base::ByteCount size = fenk_filesize(f_);
        buf_.resize(size >= 0 && static_cast<std::uint64_t>(size) < kBlock ? static_cast<std::size_t>(size) + 1
                                                                           : kBlock);
    }
    pos_ = 0;
    len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    // A read cut short by a signal is the interruption, not a failed read.
    base::interrupt_point();
    if (len_ < buf_.size()) drained_ = true;
    return len_ > 0;
}

int RecordScanner::read_window_byte(std::uint8_t& w)
{
    ++bytes;
    if (ended_ || (pos_ == len_ && !fill())) {
        ended_ = true;
        return EOF;
    }
    w = buf_[pos_++];
    ++window_bytes_;
    if (w != 0xFF) ++window_not_blank_;
    return w;
}

void RecordScanner::skip_to_signature_byte()
{
    if (w2_ == SIGNATURE[0] || w3_ == SIGNATURE[0] || pos_ == len_) return;
    const std::uint8_t* from = buf_.data() + pos_;
    const void* hit = std::memchr(from, SIGNATURE[0], len_ - pos_);
    const std::size_t skip = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - from) : len_ - pos_;
    if (skip == 0) return;
    w2_ = skip >= 2 ? from[skip - 2] : w3_;
    w3_ = from[skip - 1];
    pos_ += skip;
    bytes += static_cast<base::ByteCount>(skip);
    window_bytes_ += static_cast<base::ByteCount>(skip);
    if (count_outside_) window_not_blank_ += static_cast<base::ByteCount>(skip - std::count(from, from + skip, 0xFF));
}

std::size_t RecordScanner::read_field(void* dst, std::size_t n)
{
    auto* out = static_cast<std::uint8_t*>(dst);
    std::size_t got = 0;
    while (got < n) {
        if (pos_ == len_ && !fill()) {
            ended_ = true;
            break;
        }
        const std::size_t take = std::min(n - got, len_ - pos_);
        std::memcpy(out + got, buf_.data() + pos_, take);
        pos_ += take;
        got += take;
    }
    bytes += static_cast<base::ByteCount>(got);
    return got;
}

bool RecordScanner::next_record()
{
    if (!started_) {
        started_ = true;
        read_window_byte(w2_);
        read_window_byte(w3_);
    }
    while (!at_end()) {
        skip_to_signature_byte();
        w1_ = w2_;
        w2_ = w3_;
        read_window_byte(w3_);
        if (w1_ == SIGNATURE[0] && w2_ == SIGNATURE[1] && w3_ == SIGNATURE[2]) {
            ++records_;
            outside_before_last_ = window_bytes_ - 3 * records_;
            not_blank_at_last_ = window_not_blank_;
            return true;
        }
    }
    return false;
}

base::ByteCount RecordScanner::bytes_outside_records() const
{
    return outside_before_last_ + window_not_blank_ - not_blank_at_last_;
}

void RecordScanner::report_early_end(const char* filename)
{
    if (std::ferror(f_)) {
        cprf("\r\nReading %s failed!\r\n", filename);
        failure_reported_ = true;
    } else {
        cprf("\r\nPremature EOF reached while reading %s at position %ld!\r\n", filename, static_cast<long>(bytes) + 1);
    }
}

bool RecordScanner::end_failed(const char* filename)
{
    if (!std::ferror(f_)) return false;
    if (!failure_reported_) cprf("\r\nReading %s failed!\r\n", filename);
    failure_reported_ = true;
    return true;
}

bool RecordScanner::resume()
{
    read_window_byte(w2_);
    if (at_end()) return false;
    read_window_byte(w3_);
    return !at_end();
}

Chunk RecordScanner::take(std::size_t most)
{
    if (pos_ == len_ && !fill()) {
        ended_ = true;
        return {nullptr, 0};
    }
    const std::size_t n = std::min(most, len_ - pos_);
    // The chunk points into buf_ and holds only until the next fill overwrites it. The read
    // counter is left to read_chunks, which adds the size.
    const Chunk c{buf_.data() + pos_, n};
    pos_ += n;
    return c;
}

ReadResult RecordScanner::read_header(FENK_CMD_STR& cmd, FieldSink* sink)
{
    image::blank_command(cmd);
    std::uint8_t raw[256];
    for (int i = image::ID; i < image::HEADER_FIELDS; ++i) {
        const auto f = static_cast<image::Field>(i);
        // The size is asked for at each step because desc_len is loaded just one step before the
        // description that needs it.
        const std::size_t n = image::field_size(f, cmd.desc_len);
        read_field(raw, n);
        // The end is tested before the sink is called, so a field cut short never reaches it.
        if (at_end()) return ReadResult::premature_end;
        if (sink && !sink->field(f, raw, n)) return ReadResult::sink_failed;
        image::load_field(cmd, f, raw);
    }
    return ReadResult::ok;
}

ReadResult RecordScanner::read_crc(FENK_CMD_STR& cmd)
{
    // The zeros give read_crc a defined value when fewer than two bytes arrive.
    std::uint8_t raw[2] = {0, 0};
    read_field(raw, 2);
    cmd.read_crc = load_le16(raw);
    if (at_end()) return ReadResult::premature_end;
    // Compares with what read_body left in calculated_crc, so the body must be read first.
    cmd.crc_ok = cmd.read_crc == cmd.calculated_crc ? 1 : 0;
    return ReadResult::ok;
}
