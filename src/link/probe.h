// The module probe: power-up, program mode, identification, the size file.
#pragma once

#include <cstdint>

std::int32_t fenk_tolpinfo();
