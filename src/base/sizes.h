// Sizes that every layer counts in.
#pragma once

#include <cstdint>

// The unit of the module's memory, of image padding and of the progress counters.
inline constexpr std::uint32_t KILOBYTE = 1024;
