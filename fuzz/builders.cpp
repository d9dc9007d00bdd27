// MB and M on a fuzzed listing and the files it names. The input holds the
// listing, then the contents of the files f1, f2, ... separated by the bytes
// "\n--\n". Neither builder may crash or hang; an image either builder reports
// as made is a whole number of kilobytes that L lists to its end, and holds one
// whole record for every line of the listing.
#include "image/build.h"
#include "image/record.h"
#include "image/tools.h"
#include "scratch.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The lines a builder takes from the listing: up to the end or an empty line.
int listing_lines(const char* listing)
{
    std::FILE* f = std::fopen(listing, "rb");
    if (!f) std::abort();
    char buf[LINE_SIZE];
    bool holds_nul = false;
    int lines = 0;
    while (image::next_listing_line(f, buf, holds_nul)) ++lines;
    std::fclose(f);
    return lines;
}

// The whole records of an image, scanned as L scans them.
int whole_records(const char* image)
{
    std::FILE* f = std::fopen(image, "rb");
    if (!f) std::abort();
    RecordScanner scan(f);
    int records = 0;
    image::scan_records(scan, [&](const FENK_CMD_STR& cmd) {
        if (cmd.body_len > 0 && !cmd.crc_ok) std::abort();  // a builder computes every CRC
        ++records;
    });
    std::fclose(f);
    return records;
}

void check_built(int result, const char* listing, const char* image)
{
    if (result != 0) return;
    const std::string bytes = fuzz::scratch_read(image);
    if (bytes.size() % 1024 != 0) std::abort();
    if (fenk_list(image) != 0) std::abort();
    if (whole_records(image) != listing_lines(listing)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::scratch_reset();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string separator = "\n--\n";
    std::size_t at = input.find(separator);
    const std::string listing = input.substr(0, at);
    fuzz::scratch_write("L.lst", reinterpret_cast<const std::uint8_t*>(listing.data()), listing.size());
    fuzz::scratch_write("L.lsc", reinterpret_cast<const std::uint8_t*>(listing.data()), listing.size());
    for (int n = 1; at != std::string::npos && n <= 16; ++n) {
        const std::size_t start = at + separator.size();
        at = input.find(separator, start);
        const std::string file = input.substr(start, at == std::string::npos ? std::string::npos : at - start);
        fuzz::scratch_write("f" + std::to_string(n), reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    }
    check_built(fenk_makebinb("L.lst"), "L.lst", "L.bin");
    check_built(fenk_makebin("L.lsc"), "L.lsc", "L.bin");
    return 0;
}
