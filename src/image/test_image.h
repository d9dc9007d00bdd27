// The test image's parts, for MT and its tests.
#pragma once

#include <cstdint>
#include <vector>

namespace image {
// The 356-byte template that starts every test image.
const std::vector<std::uint8_t>& test_template();
// Kilobyte number `kbytes` of a test image.
void fill_test_kilobyte(std::uint8_t* buf1, std::int32_t kbytes);
}  // namespace image
