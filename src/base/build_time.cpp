#include "base/build_time.h"

#include "base/console.h"

#include <cstdlib>

namespace base {

BuildTime build_time_of(const char* source_date_epoch, time_t& when)
{
    if (!source_date_epoch || !*source_date_epoch) {
        when = std::time(nullptr);
        return BuildTime::now;
    }
    // Digits only: no sign, space or base prefix, which strtoll would take.
    long long seconds = 0;
    for (const char* p = source_date_epoch; *p; ++p) {
        if (*p < '0' || *p > '9') return BuildTime::malformed;
        seconds = seconds * 10 + (*p - '0');
        if (seconds > LATEST_BUILD_TIME) return BuildTime::malformed;
    }
    when = static_cast<time_t>(seconds);
    return BuildTime::fixed;
}

bool build_time(time_t& when)
{
    const char* given = std::getenv("SOURCE_DATE_EPOCH");
    if (build_time_of(given, when) != BuildTime::malformed) return true;
    cprf("\r\nSOURCE_DATE_EPOCH=%s is no time: give whole seconds since 1970 (0 to %lld)!\r\n", given,
         LATEST_BUILD_TIME);
    return false;
}

}  // namespace base
