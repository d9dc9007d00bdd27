#include "image/record.h"

#include "front/console.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array<std::uint16_t, 256> make_crctable()
{
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        t[i] = static_cast<std::uint16_t>(crc & 0xFFFF);
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = make_crctable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[255] == 0x1EF0);

// Slicing by eight: kSlices[k][v] is the CRC, from 0, of the byte v followed by
// k zero bytes, so that eight bytes take eight independent look-ups.
using CrcSlices = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr CrcSlices make_slices()
{
    CrcSlices t{};
    t[0] = kCrcTable;
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned v = 0; v < 256; ++v) {
            const unsigned prev = t[k - 1][v];
            t[k][v] = static_cast<std::uint16_t>(((prev << 8) ^ kCrcTable[prev >> 8]) & 0xFFFF);
        }
    return t;
}
constexpr CrcSlices kSlices = make_slices();

bool at_end(std::FILE* f) { return std::feof(f) || std::ferror(f); }

}  // namespace

const std::uint16_t crctable[256] = {
#define R(i) kCrcTable[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

std::uint16_t calculate_crc(std::uint16_t crc, const std::uint8_t* p, std::size_t n)
{
    for (; n >= 8; n -= 8, p += 8) {
        crc = static_cast<std::uint16_t>(
            kSlices[7][p[0] ^ (crc >> 8)] ^ kSlices[6][p[1] ^ (crc & 0xFF)] ^ kSlices[5][p[2]] ^ kSlices[4][p[3]] ^
            kSlices[3][p[4]] ^ kSlices[2][p[5]] ^ kSlices[1][p[6]] ^ kSlices[0][p[7]]);
    }
    for (; n > 0; --n, ++p) crc = calculate_crc(crc, *p);
    return crc;
}

void fenk_blank_cmd(FENK_CMD_STR& cmd)
{
    cmd.id = 0;
    cmd.date = 0;
    cmd.time = 0;
    cmd.desc_len = 0;
    cmd.desc[0] = '\0';
    cmd.ver = 0;
    cmd.body_len = 0;
    std::strcpy(cmd.body_file, NO_FILE);
    cmd.read_crc = 0;
    cmd.calculated_crc = 0;
    cmd.crc_ok = 0;
}

int fenk_reverse_bytes(void* start, int cnt)
{
    if (cnt <= 0) return cnt < 0 ? 0 : cnt;
    if (cnt > 255) cnt = 255;
    auto* p = static_cast<std::uint8_t*>(start);
    for (int i = 0, j = cnt - 1; i < j; ++i, --j) {
        std::uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
    return cnt;
}

std::int32_t fenk_filesize(std::FILE* stream)
{
    long here = std::ftell(stream);
    std::fseek(stream, 0, SEEK_END);
    long size = std::ftell(stream);
    std::fseek(stream, here, SEEK_SET);
    return static_cast<std::int32_t>(size);
}

std::string fenk_basename(const char* filename)
{
    std::string name(filename);
    std::size_t dot = name.find('.', 1);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool fenk_join_name(char* out, const std::string& base, const char* suffix)
{
    std::size_t len = base.size() + std::strlen(suffix);
    if (len > NAME_SIZE - 1) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, base.data(), base.size());
    std::strcpy(out + base.size(), suffix);
    return true;
}

void fenk_make_stamp(const struct tm& when, std::uint32_t& date, std::uint16_t& time)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d%02d", when.tm_year + 1900, when.tm_mon + 1,
                  when.tm_mday, when.tm_hour, when.tm_min);
    unsigned long d = 0;
    unsigned t = 0;
    std::sscanf(text, "%lX %X", &d, &t);
    date = static_cast<std::uint32_t>(d);
    time = static_cast<std::uint16_t>(t);
}

bool fenk_stamp_to_time(std::uint32_t date, std::uint16_t time, time_t& out)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX%04X", static_cast<unsigned long>(date), static_cast<unsigned>(time));
    for (int i = 0; i < 12; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    auto num = [&](int from, int len) {
        int v = 0;
        for (int i = from; i < from + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    struct tm t{};
    t.tm_year = num(0, 4) - 1900;
    t.tm_mon = num(4, 2) - 1;
    t.tm_mday = num(6, 2);
    t.tm_hour = num(8, 2);
    t.tm_min = num(10, 2);
    t.tm_sec = 0;
    t.tm_isdst = -1;
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59)
        return false;
    const int mon = t.tm_mon, mday = t.tm_mday;
    errno = 0;
    time_t v = std::mktime(&t);
    if (v == static_cast<time_t>(-1) && errno != 0) return false;
    if (t.tm_mon != mon || t.tm_mday != mday) return false;  // 31 February and the like
    out = v;
    return true;
}

FileId file_id(const char* path)
{
    FileId id;
    struct stat st;
    if (::stat(path, &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

FileId file_id(std::FILE* open_file)
{
    FileId id;
    struct stat st;
    if (::fstat(fileno(open_file), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

bool same_file(const FileId& a, const FileId& b)
{
    return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

void report_name_too_long(const std::string& base, const char* suffix)
{
    cprf("\r\nFile name %s%s is too long!\r\n", base.c_str(), suffix);
}

void report_would_overwrite(const char* input, const char* output)
{
    cprf("\r\n%s would be overwritten by %s, nothing done!\r\n", input, output);
}

// ---- record scan ----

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
        if ((bytes & 0xFFFF) == 0) platform::interrupt_point();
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
    fenk_reverse_bytes(raw, 4);  // stored most significant byte first
    cmd.date = static_cast<std::uint32_t>(raw[0] | raw[1] << 8 | raw[2] << 16) | static_cast<std::uint32_t>(raw[3]) << 24;
    if ((r = field(F_TIME, 2)) != Result::ok) return r;
    cmd.time = static_cast<std::uint16_t>(raw[0] << 8 | raw[1]);
    if ((r = field(F_DESC_LEN, 1)) != Result::ok) return r;
    cmd.desc_len = raw[0];
    if ((r = field(F_DESC, cmd.desc_len)) != Result::ok) return r;
    std::memcpy(cmd.desc, raw, cmd.desc_len);
    cmd.desc[cmd.desc_len] = '\0';
    if ((r = field(F_VER, 2)) != Result::ok) return r;
    cmd.ver = static_cast<std::uint16_t>(raw[0] << 8 | raw[1]);
    if ((r = field(F_BODY_LEN, 4)) != Result::ok) return r;
    cmd.body_len = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
                                             static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24);
    return Result::ok;
}

RecordScanner::Result RecordScanner::read_crc(FENK_CMD_STR& cmd)
{
    std::uint8_t raw[2] = {0, 0};
    read_field(raw, 2);
    cmd.read_crc = static_cast<std::uint16_t>(raw[0] | raw[1] << 8);
    if (at_end(f_)) return Result::premature_end;
    cmd.crc_ok = cmd.read_crc == cmd.calculated_crc ? 1 : 0;
    return Result::ok;
}

// ---- output ----

namespace {

std::size_t write_all(int fd, const std::uint8_t* p, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (w == 0) break;
        done += static_cast<std::size_t>(w);
    }
    return done;
}

}  // namespace

OutFile::~OutFile()
{
    if (fd_ >= 0) close();
}

bool OutFile::open(const char* path, bool append)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path, flags, 0666);
    failed_ = false;
    first_ = true;
    len_ = 0;
    return fd_ >= 0;
}

bool OutFile::flush()
{
    if (len_ == 0) return !failed_;
    std::size_t done = write_all(fd_, buf_, len_);
    if (done < len_) failed_ = true;
    len_ = 0;
    return !failed_;
}

std::size_t OutFile::write(const void* data, std::size_t n)
{
    if (fd_ < 0 || failed_) return 0;
    platform::interrupt_point();  // never in close: that also runs in destructors
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (first_) {
        first_ = false;
        std::size_t done = write_all(fd_, p, n);
        if (done < n) failed_ = true;
        return done;
    }
    std::size_t done = 0;
    while (done < n) {
        if (len_ == sizeof buf_ && !flush()) return done;
        std::size_t chunk = std::min(n - done, sizeof buf_ - len_);
        std::memcpy(buf_ + len_, p + done, chunk);
        len_ += chunk;
        done += chunk;
    }
    return done;
}

bool OutFile::close()
{
    if (fd_ < 0) return !failed_;
    flush();
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    return !failed_;
}

bool fenk_write_padding(OutFile& out, std::int32_t& written)
{
    std::uint32_t rest = static_cast<std::uint32_t>(written) % KILOBYTE;
    if (rest == 0) return true;
    std::uint8_t pad[KILOBYTE];
    std::memset(pad, 0xFF, sizeof pad);
    std::size_t want = KILOBYTE - rest;
    std::size_t got = out.write(pad, want);
    written += static_cast<std::int32_t>(got);
    return got == want;
}

std::FILE* fenk_open_read(const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    struct stat st;
    if (::fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}
bool image_output_created = false;
