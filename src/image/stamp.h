// Record stamps: the date as BCD digits YYYYMMDD and the time as BCD HHMM, the
// way they read as hexadecimal numbers.
#pragma once

#include <cstdint>
#include <ctime>

namespace image {
// Makes a stamp from a broken-down local time.
void make_stamp(const struct tm& when, std::uint32_t& date, std::uint16_t& time);

// Turns a stamp back into a time value. False when its digits form no valid
// calendar time (non-decimal digits, month 0 or 13, 31 February, 25:00 ...).
bool stamp_to_time(std::uint32_t date, std::uint16_t time, time_t& out);
}  // namespace image
