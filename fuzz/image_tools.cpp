// The record scan as the image tools use it: L, XB and X on any bytes taken as
// an image. None may crash, hang or read out of bounds; XB and X must keep
// every record they report.
#include "image/tools.h"
#include "scratch.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::scratch_reset();
    fuzz::scratch_write("in.bin", data, size);
    fenk_list("in.bin");
    fenk_extractb("in.bin");
    fenk_extract("in.bin");
    // An input is never an output.
    const std::string after = fuzz::scratch_read("in.bin");
    if (after.size() != size || (size && after.compare(0, size, reinterpret_cast<const char*>(data), size) != 0))
        std::abort();
    return 0;
}
