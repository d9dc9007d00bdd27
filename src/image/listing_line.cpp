/*
 * Turns a command record into one line of a listing and back. The writer puts out nine columns,
 * each followed by one space, and then the description; the parser reads the nine with sscanf and
 * finds the description by counting spaces, so both sides depend on the same column count. The
 * parser cuts input that is too long without an error, which is why listing_line_problem measures
 * the names and the description separately and gives a reason to refuse the line.
 */
#include "image/listing_line.h"

#include "base/console.h"
#include "base/names.h"

#include <cstring>

std::string image::listing_line(const char* name, const FENK_CMD_STR& cmd, bool* desc_altered)
{
    char fields[640];
    int n =
        std::snprintf(fields, sizeof fields, "%s NO_FILE %02X %08lX %04X %04X %08ld %04X %04X ", name,
                      static_cast<unsigned>(cmd.id), static_cast<unsigned long>(cmd.date),
                      static_cast<unsigned>(cmd.time), static_cast<unsigned>(cmd.ver), static_cast<long>(cmd.body_len),
                      static_cast<unsigned>(cmd.read_crc), static_cast<unsigned>(cmd.calculated_crc));
    // snprintf returns the length it wanted, not the length it stored, so a longer result is
    // clamped to the 639 characters in the buffer. A negative return starts the line empty.
    std::string line(fields, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof fields - 1));
    // A line feed would end the line (or, doubled, the listing) and a NUL would
    // cut it short: the line holds each as a space.
    bool altered = false;
    // Each byte yields exactly one character, so the description keeps its length: 'A', line feed,
    // 'B' with desc_len 3 becomes "A B".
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
