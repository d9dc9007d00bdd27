// The listing line of ".lst" and ".lsc" files: ten columns, the description last.
#pragma once

#include "image/record.h"

#include <cstddef>
#include <string>

namespace image {
// The seven numeric columns of a record as L and the listings show them,
// each followed by a space: "ID DATE TIME VER BODY_LEN RCRC CCRC " as
// printf's "%02X %08lX %04X %04X %08ld %04X %04X " makes them, formatted by
// hand (L formats one for every record). `out` takes RECORD_COLUMNS_MAX
// bytes; returns how many it wrote.
constexpr std::size_t RECORD_COLUMNS_MAX = 48;
std::size_t format_record_columns(char* out, const FENK_CMD_STR& cmd);

// The line for one record, line feed included; `name` goes into column 1.
// The line cannot hold a line feed or a NUL: a description byte of either is
// written as a space, and *desc_altered (when given) tells whether one was.
std::string listing_line(const char* name, const FENK_CMD_STR& cmd, bool* desc_altered = nullptr);

// Whether a file name reads back whole from column 1 or 2: the columns are
// split at spaces, tabs and line breaks, so a name holding one cannot be named.
bool fits_name_column(const std::string& name);

// Fills *cp from one line (with or without its line feed); returns 0. Fields
// after the first column that does not match keep their blank values.
int parse_listing_line(FENK_CMD_STR* cp, const char* inbuf);
}  // namespace image
// The names the two builders know the parser by: MB and M read one format.
inline int fenk_read_cmd_str_b_by_buf(FENK_CMD_STR* cp, const char* inbuf)
{
    return image::parse_listing_line(cp, inbuf);
}
inline int fenk_read_cmd_str_by_buf(FENK_CMD_STR* cp, const char* inbuf)
{
    return image::parse_listing_line(cp, inbuf);
}

// What a line holds that cannot become a record: a NUL byte (the rest of the
// line would be lost), a file name longer than 254 characters in column 1 or 2,
// or a description longer than a record can store.
enum class LineProblem { none, nul_byte, name_too_long, desc_too_long };
namespace image {
LineProblem listing_line_problem(const char* inbuf, bool holds_nul);
}  // namespace image

// Prints the message that refuses a line with such a problem.
void report_line_problem(LineProblem problem, const char* listing, const char* line);
