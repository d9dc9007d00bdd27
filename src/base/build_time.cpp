#include "base/build_time.h"

#include "base/console.h"

#include <cstdlib>

namespace base {

namespace {

// The time that SOURCE_DATE_EPOCH's text gives, or the clock's when it is
// unset or empty, into `when`; false (`when` unchanged) when it is no time.
bool time_of(const char* source_date_epoch, time_t& when)
{
    if (!source_date_epoch || !*source_date_epoch) {
        when = std::time(nullptr);
        return true;
    }
    // Digits only: no sign, space or base prefix, which strtoll would take.
    long long seconds = 0;
    for (const char* p = source_date_epoch; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        seconds = seconds * 10 + (*p - '0');
        if (seconds > LATEST_BUILD_TIME) return false;
    }
    when = static_cast<time_t>(seconds);
    return true;
}

}  // namespace

bool build_time(time_t& when)
{
    const char* given = std::getenv("SOURCE_DATE_EPOCH");
    if (time_of(given, when)) return true;
    cprf("\r\nSOURCE_DATE_EPOCH=%s is no time: give whole seconds since 1970 (0 to %lld)!\r\n", given,
         LATEST_BUILD_TIME);
    return false;
}

}  // namespace base
