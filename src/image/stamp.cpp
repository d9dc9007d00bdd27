#include "image/stamp.h"

#include <cerrno>
#include <cstdio>

bool image::make_stamp(time_t at, std::uint32_t& date, std::uint16_t& time)
{
    struct tm when;
    if (!localtime_r(&at, &when) || when.tm_year < -1900 || when.tm_year > 9999 - 1900) return false;
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                  when.tm_hour, when.tm_min);
    unsigned long d = 0;
    unsigned t = 0;
    std::sscanf(text, "%lX %X", &d, &t);
    date = static_cast<std::uint32_t>(d);
    time = static_cast<std::uint16_t>(t);
    return true;
}

bool image::stamp_to_time(std::uint32_t date, std::uint16_t time, time_t& out)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX%04X", static_cast<unsigned long>(date), static_cast<unsigned>(time));
    for (int i = 0; i < 12; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    auto num = [&](int from, int len) {
        int v = 0;
        for (int i = from; i < from + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    struct tm t {};
    t.tm_year = num(0, 4) - 1900;
    t.tm_mon = num(4, 2) - 1;
    t.tm_mday = num(6, 2);
    t.tm_hour = num(8, 2);
    t.tm_min = num(10, 2);
    t.tm_sec = 0;
    t.tm_isdst = -1;
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59)
        return false;
    const int mon = t.tm_mon, mday = t.tm_mday, hour = t.tm_hour, min = t.tm_min;
    errno = 0;
    time_t v = std::mktime(&t);
    if (v == static_cast<time_t>(-1) && errno != 0) return false;
    if (t.tm_mon != mon || t.tm_mday != mday) return false;  // 31 February and the like
    // A time in the hour that the change to summer time skips (02:30 on the
    // last Sunday of March in central Europe) is no local time: a file time
    // made of it would read back an hour later.
    if (t.tm_hour != hour || t.tm_min != min) return false;
    out = v;
    return true;
}
