// The listing-line parsers on any line. A parsed line written back and parsed
// again must give the same record fields: that is how XB then MB, and X then
// M, keep a record.
#include "image/listing_line.h"
#include "image/record.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool same_fields(const FENK_CMD_STR& a, const FENK_CMD_STR& b)
{
    return a.id == b.id && a.date == b.date && a.time == b.time && a.ver == b.ver && a.body_len == b.body_len &&
           a.read_crc == b.read_crc && a.calculated_crc == b.calculated_crc && a.desc_len == b.desc_len &&
           std::strcmp(a.desc, b.desc) == 0 && std::strcmp(a.body_file, b.body_file) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A line as the builders read it: at most 1023 characters, no line feed.
    std::string line(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 1023));
    const bool holds_nul = line.find('\0') != std::string::npos;
    line = line.substr(0, line.find('\0'));
    const std::size_t lf = line.find('\n');
    if (lf != std::string::npos) line.resize(lf);

    FENK_CMD_STR a, b;
    fenk_read_cmd_str_b_by_buf(&a, line.c_str());
    fenk_read_cmd_str_by_buf(&b, line.c_str());
    if (!same_fields(a, b)) std::abort();  // the two parsers are one
    if (a.desc_len != std::strlen(a.desc) || std::strlen(a.body_file) >= NAME_SIZE ||
        std::strlen(a.src_file) >= NAME_SIZE)
        std::abort();

    const LineProblem problem = image::listing_line_problem(line.c_str(), holds_nul);
    // A line that the builders take, with a name in its first column, comes back
    // from its listing line unchanged.
    if (problem == LineProblem::none && a.body_file[0] != '\0') {
        const std::string again = image::listing_line(a.body_file, a);
        FENK_CMD_STR c;
        fenk_read_cmd_str_b_by_buf(&c, again.c_str());
        if (!same_fields(a, c)) std::abort();
    }
    return 0;
}
