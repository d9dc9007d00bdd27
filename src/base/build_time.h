// The one source of the time that an image build stamps its records with.
//
// SOURCE_DATE_EPOCH (the reproducible-builds convention: whole seconds since
// 1970-01-01 00:00 UTC, decimal digits only) fixes it, so that two builds of
// the same files make the same bytes at any time of day; unset or empty, it is
// the clock's time now. The stamp itself is local time, as the stamps taken
// from body files are, so two runs agree when their TZ does.
#pragma once

#include <ctime>

namespace base {

// Latest time a record stamp can hold: 9999-12-31 23:59:59 UTC.
constexpr long long LATEST_BUILD_TIME = 253402300799LL;

// The time of this run's build; false after a console message when
// SOURCE_DATE_EPOCH is set and no such time (it is refused, never replaced by
// the clock: a build that was meant to be reproducible would silently not be).
bool build_time(time_t& when);

}  // namespace base
