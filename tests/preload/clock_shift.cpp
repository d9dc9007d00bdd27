// A preload library for the tests: the wall clock moved by
// TOLP_TEST_CLOCK_SHIFT seconds (time, gettimeofday, and clock_gettime of
// CLOCK_REALTIME), so that two runs can be made "a minute apart" at once.
// The monotonic clocks, which time the bus, are left alone.
#undef _FORTIFY_SOURCE
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/time.h>

namespace {

time_t shift()
{
    const char* v = std::getenv("TOLP_TEST_CLOCK_SHIFT");
    return v ? static_cast<time_t>(std::strtoll(v, nullptr, 10)) : 0;
}

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* tp) noexcept
{
    const int r = real<int (*)(clockid_t, struct timespec*)>("clock_gettime")(clock, tp);
    if (r == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) tp->tv_sec += shift();
    return r;
}

time_t time(time_t* out) noexcept
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}

int gettimeofday(struct timeval* tv, void* tz) noexcept
{
    const int r = real<int (*)(struct timeval*, void*)>("gettimeofday")(tv, tz);
    if (r == 0) tv->tv_sec += shift();
    return r;
}
}
