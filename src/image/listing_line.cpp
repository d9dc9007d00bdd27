#include "image/listing_line.h"

#include "base/console.h"
#include "base/names.h"

#include <charconv>
#include <cstring>

namespace {

// `value` as `digits` upper-case hexadecimal digits (its low ones), and a space.
char* hex_column(char* out, std::uint32_t value, int digits)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[i] = kHex[value & 0xF];
    out[digits] = ' ';
    return out + digits + 1;
}

// `value` as printf's %08ld does it (a sign counts in the eight, more digits
// than eight are all shown), and a space.
char* decimal_column(char* out, std::int32_t value)
{
    char digits[16];
    const std::uint32_t magnitude =
        value < 0 ? static_cast<std::uint32_t>(-(static_cast<std::int64_t>(value))) : static_cast<std::uint32_t>(value);
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
    const std::size_t n = static_cast<std::size_t>(end - digits);
    if (value < 0) *out++ = '-';
    const std::size_t width = value < 0 ? 7 : 8;
    for (std::size_t i = n; i < width; ++i) *out++ = '0';
    std::memcpy(out, digits, n);
    out[n] = ' ';
    return out + n + 1;
}

}  // namespace

std::size_t image::format_record_columns(char* out, const FENK_CMD_STR& cmd)
{
    char* p = hex_column(out, cmd.id, 2);
    p = hex_column(p, cmd.date, 8);
    p = hex_column(p, cmd.time, 4);
    p = hex_column(p, cmd.ver, 4);
    p = decimal_column(p, cmd.body_len);
    p = hex_column(p, cmd.read_crc, 4);
    p = hex_column(p, cmd.calculated_crc, 4);
    return static_cast<std::size_t>(p - out);
}

std::string image::listing_line(const char* name, const FENK_CMD_STR& cmd, bool* desc_altered)
{
    char columns[RECORD_COLUMNS_MAX];
    std::string line = name;
    line += " NO_FILE ";
    line.append(columns, format_record_columns(columns, cmd));
    // A line feed would end the line (or, doubled, the listing) and a NUL would
    // cut it short: the line holds each as a space.
    bool altered = false;
    for (std::size_t i = 0; i < cmd.desc_len; ++i) {
        const char c = cmd.desc[i];
        const bool unfit = c == '\n' || c == '\0';
        altered = altered || unfit;
        line += unfit ? ' ' : c;
    }
    line += '\n';
    if (desc_altered) *desc_altered = altered;
    return line;
}

bool image::fits_name_column(const std::string& name)
{
    // The range from tab to carriage return also takes in vertical tab and form feed, at which %s
    // stops too. An empty name passes.
    for (const char c : name)
        if (c == ' ' || (c >= '\t' && c <= '\r')) return false;
    return true;
}

namespace {

// The description starts after the ninth space of the line.
const char* description_start(const char* inbuf)
{
    // Each single space counts, so the columns must be separated by exactly one. Null means the
    // line has fewer than nine spaces and thus no description.
    int spaces = 0;
    for (const char* p = inbuf; *p; ++p)
        if (*p == ' ' && ++spaces == 9) return p + 1;
    return nullptr;
}

std::size_t description_length(const char* start)
{
    const char* end = std::strchr(start, '\n');
    return end ? static_cast<std::size_t>(end - start) : std::strlen(start);
}

}  // namespace

int image::parse_listing_line(FENK_CMD_STR* cp, const char* inbuf)
{
    image::blank_command(*cp);
    unsigned id = 0, time = 0, ver = 0, rcrc = 0, ccrc = 0;
    unsigned long date = 0;
    long body_len = 0;
    // The width 254 leaves out the terminator that %s adds. Numbers go into locals that match
    // their conversions and are narrowed afterwards: 1FF in the id column ends up as FF.
    int got = std::sscanf(inbuf, "%254s %254s %X %lX %X %X %ld %X %X", cp->body_file, cp->src_file, &id, &date, &time,
                          &ver, &body_len, &rcrc, &ccrc);
    // Fields after the first unmatched column keep their blank values.
    if (got >= 3) cp->id = static_cast<std::uint8_t>(id);
    if (got >= 4) cp->date = static_cast<std::uint32_t>(date);
    if (got >= 5) cp->time = static_cast<std::uint16_t>(time);
    if (got >= 6) cp->ver = static_cast<std::uint16_t>(ver);
    if (got >= 7) cp->body_len = static_cast<std::int32_t>(body_len);
    if (got >= 8) cp->read_crc = static_cast<std::uint16_t>(rcrc);
    if (got >= 9) cp->calculated_crc = static_cast<std::uint16_t>(ccrc);

    if (const char* start = description_start(inbuf)) {
        // At most 255 characters are kept, so that the length fits desc_len and the terminator
        // fits the last byte of desc.
        std::size_t len = std::min(description_length(start), DESC_SIZE - 1);
        std::memcpy(cp->desc, start, len);
        cp->desc[len] = '\0';
        cp->desc_len = static_cast<std::uint8_t>(len);
    }
    return 0;
}

namespace {

// Skips leading white space, measures the word and leaves p behind it, so that the next call
// measures the next column. At the end of the string the length is 0.
std::size_t token_length(const char*& p)
{
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const char* start = p;
    while (*p && !(*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    return static_cast<std::size_t>(p - start);
}

}  // namespace

LineProblem image::listing_line_problem(const char* inbuf, bool holds_nul)
{
    // inbuf is read as a C string and cannot show a NUL of its own, so the caller has to report
    // one.
    if (holds_nul) return LineProblem::nul_byte;
    const char* p = inbuf;
    // The order of the two calls matters: the left one measures column 1 and moves p, the right
    // one then measures column 2.
    if (token_length(p) > NAME_SIZE - 1 || token_length(p) > NAME_SIZE - 1) return LineProblem::name_too_long;
    if (const char* start = description_start(inbuf))
        if (description_length(start) > DESC_SIZE - 1) return LineProblem::desc_too_long;
    return LineProblem::none;
}

void report_line_problem(LineProblem problem, const char* listing, const char* line)
{
    // The last branch takes every value not tested before it, so the caller must not pass
    // LineProblem::none.
    if (problem == LineProblem::nul_byte)
        cprf("\r\nNUL byte in %s, line: %.60s...\r\n", listing, line);
    else if (problem == LineProblem::name_too_long)
        cprf("\r\nFile name too long in %s, line: %.60s...\r\n", listing, line);
    else
        cprf("\r\nDescription longer than 255 characters in %s, line: %.60s...\r\n", listing, line);
}
