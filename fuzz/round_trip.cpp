// The listing round trip on any bytes taken as an image: XB then MB, and X then
// M. Each pair either ends non-zero or rebuilds every whole record of the
// image, in order:
//   X then M: each record as stored, with the CRC computed over its body.
//   XB then MB: id, version, description and body as they were, and a correct
//   CRC. The stamp comes back for a record with a body whose stamp a file time
//   can carry; a record without a body takes the build's time, and one with a
//   body_len below 1 has none (body_len 0), as the listing format has it.
#include "image/record_scan.h"
#include "image/stamp.h"
#include "image/tools.h"
#include "scratch.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Record {
    FENK_CMD_STR cmd;
    std::string desc;
    std::string body;
};

// The whole records of an image, scanned as L scans them.
std::vector<Record> records_of(const char* image)
{
    std::vector<Record> out;
    std::FILE* f = std::fopen(image, "rb");
    if (!f) std::abort();
    RecordScanner scan(f);
    FENK_CMD_STR cmd;
    while (scan.next_record()) {
        if (scan.read_header(cmd) != ReadResult::ok) break;
        std::string body;
        if (cmd.body_len > 0) {
            const auto keep = [&](const std::uint8_t* p, std::size_t n) {
                body.append(reinterpret_cast<const char*>(p), n);
                return n;
            };
            if (scan.read_body(cmd, keep) != ReadResult::ok) break;
            if (scan.read_crc(cmd) != ReadResult::ok) break;
        }
        out.push_back({cmd, std::string(cmd.desc, cmd.desc_len), body});
        if (!scan.resume()) break;
    }
    std::fclose(f);
    return out;
}

// Whether a file time keeps this stamp on every file system.
bool stamp_survives_a_file_time(const FENK_CMD_STR& cmd)
{
    time_t when = 0;
    return image::stamp_to_time(cmd.date, cmd.time, when) && cmd.date >= 0x19700101 && cmd.date < 0x20380101;
}

void check_rebuilt(const std::vector<Record>& image, const std::vector<Record>& rebuilt, bool from_bodies)
{
    if (rebuilt.size() != image.size()) std::abort();
    for (std::size_t i = 0; i < image.size(); ++i) {
        const FENK_CMD_STR& a = image[i].cmd;
        const FENK_CMD_STR& b = rebuilt[i].cmd;
        if (a.id != b.id || a.ver != b.ver || image[i].desc != rebuilt[i].desc || image[i].body != rebuilt[i].body)
            std::abort();
        if (a.body_len > 0 && !b.crc_ok) std::abort();
        if (from_bodies) {
            if (b.body_len != (a.body_len > 0 ? a.body_len : 0)) std::abort();
            if (a.body_len > 0 && stamp_survives_a_file_time(a) && (a.date != b.date || a.time != b.time)) std::abort();
        } else if (a.body_len != b.body_len || a.date != b.date || a.time != b.time) {
            std::abort();
        }
    }
}

void round_trip(const std::uint8_t* data, std::size_t size, int (*split)(const char*), int (*build)(const char*),
                const char* listing, bool from_bodies)
{
    fuzz::scratch_reset();
    fuzz::scratch_write("img.bin", data, size);
    const std::vector<Record> image = records_of("img.bin");
    if (split("img.bin") != 0) return;
    if (build(listing) != 0) return;
    check_rebuilt(image, records_of("img.bin"), from_bodies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Local time without daylight saving: every calendar stamp is one time.
    static const bool utc = [] { return ::setenv("TZ", "UTC0", 1) == 0 && (::tzset(), true); }();
    if (!utc) std::abort();
    round_trip(data, size, fenk_extractb, fenk_makebinb, "img.lst", true);
    round_trip(data, size, fenk_extract, fenk_makebin, "img.lsc", false);
    return 0;
}
