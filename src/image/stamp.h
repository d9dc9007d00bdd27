// Record stamps: the date as BCD digits YYYYMMDD and the time as BCD HHMM, the
// way they read as hexadecimal numbers.
#pragma once

#include <cstdint>
#include <ctime>

namespace image {
// Makes a stamp from a time, in local time. False (date and time unchanged)
// when its year is not one of the 0000 to 9999 that the stamp's four digits
// hold.
bool make_stamp(time_t when, std::uint32_t& date, std::uint16_t& time);

// Turns a stamp back into a time value. False when its digits form no valid
// calendar time (non-decimal digits, month 0 or 13, 31 February, 25:00 ...).
bool stamp_to_time(std::uint32_t date, std::uint16_t time, time_t& out);
}  // namespace image
