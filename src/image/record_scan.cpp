#include "image/record_scan.h"

#include "base/byte_order.h"
#include "base/console.h"

#include <cstring>

namespace {

bool at_end(std::FILE* f) { return std::feof(f) || std::ferror(f); }

}  // namespace

int RecordScanner::read_window_byte(std::uint8_t& w)
{
    // No read after the end or an error: a read cut short by a signal must not
    // be followed by another one that blocks again.
    int c = at_end(f_) ? EOF : getc_unlocked(f_);
    ++bytes;
    if (c != EOF) w = static_cast<std::uint8_t>(c);
    return c;
}

std::size_t RecordScanner::read_field(void* dst, std::size_t n)
{
    std::size_t got = std::fread(dst, 1, n, f_);
    bytes += static_cast<std::int32_t>(got);
    return got;
}

bool RecordScanner::next_record()
{
    if (!started_) {
        started_ = true;
        read_window_byte(w2_);
        read_window_byte(w3_);
    }
    while (!at_end(f_)) {
        if ((bytes & 0xFFFF) == 0) base::interrupt_point();
        w1_ = w2_;
        w2_ = w3_;
        read_window_byte(w3_);
        if (w1_ == SIGNATURE[0] && w2_ == SIGNATURE[1] && w3_ == SIGNATURE[2]) return true;
    }
    return false;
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
    if (at_end(f_)) return false;
    read_window_byte(w3_);
    return !at_end(f_);
}

RecordScanner::Result RecordScanner::read_header(FENK_CMD_STR& cmd, FieldSink* sink)
{
    fenk_blank_cmd(cmd);
    std::uint8_t raw[256];
    auto field = [&](int index, std::size_t n) {
        read_field(raw, n);
        if (at_end(f_)) return Result::premature_end;
        if (sink && !sink->field(index, raw, n)) return Result::sink_failed;
        return Result::ok;
    };
    Result r;
    if ((r = field(F_ID, 1)) != Result::ok) return r;
    cmd.id = raw[0];
    if ((r = field(F_DATE, 4)) != Result::ok) return r;
    cmd.date = load_be32(raw);
    if ((r = field(F_TIME, 2)) != Result::ok) return r;
    cmd.time = load_be16(raw);
    if ((r = field(F_DESC_LEN, 1)) != Result::ok) return r;
    cmd.desc_len = raw[0];
    if ((r = field(F_DESC, cmd.desc_len)) != Result::ok) return r;
    std::memcpy(cmd.desc, raw, cmd.desc_len);
    cmd.desc[cmd.desc_len] = '\0';
    if ((r = field(F_VER, 2)) != Result::ok) return r;
    cmd.ver = load_be16(raw);
    if ((r = field(F_BODY_LEN, 4)) != Result::ok) return r;
    cmd.body_len = static_cast<std::int32_t>(load_le32(raw));
    return Result::ok;
}

RecordScanner::Result RecordScanner::read_crc(FENK_CMD_STR& cmd)
{
    std::uint8_t raw[2] = {0, 0};
    read_field(raw, 2);
    cmd.read_crc = load_le16(raw);
    if (at_end(f_)) return Result::premature_end;
    cmd.crc_ok = cmd.read_crc == cmd.calculated_crc ? 1 : 0;
    return Result::ok;
}
