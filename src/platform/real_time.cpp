// Real time and the terminal's keyboard, for the backends on hardware.
#include "base/interrupt.h"
#include "platform/port.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

void real_wait_us(unsigned us)
{
    // Absolute deadline: a wait of n units lasts at least n across signals,
    // unless the signal stops the run.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += us / 1000000;
    deadline.tv_nsec += static_cast<long>(us % 1000000) * 1000;
    // clock_nanosleep rejects a tv_nsec of a full second or more, and the loop would take that
    // error for the end of the wait. One carry is enough: 999,999,000 ns plus 5 us gives
    // 1,000,004,000, stored as 4,000 ns and one second more.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
        if (base::interrupt_requested()) return;
}

std::uint64_t monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t clock_step_ns()
{
    // Measured once, at the first call: the smallest advance among 200 back-to-back readings, or
    // the reported resolution when that is larger or the clock never moved.
    static const std::uint64_t step = [] {
        struct timespec res;
        std::uint64_t r = clock_getres(CLOCK_MONOTONIC, &res) == 0 ? static_cast<std::uint64_t>(res.tv_nsec) : 1;
        std::uint64_t smallest = UINT64_MAX;
        std::uint64_t last = monotonic_ns();
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t now = monotonic_ns();
            if (now > last && now - last < smallest) smallest = now - last;
            last = now;
        }
        return smallest != UINT64_MAX && smallest > r ? smallest : r;
    }();
    return step;
}

void busy_wait_until_ns(std::uint64_t t)
{
    while (monotonic_ns() < t) {
    }
}

void real_wait_ms(unsigned ms)
{
    // In pieces of a second, since ms * 1000 overflows a 32-bit unsigned above 4,294,967 ms; 2500
    // becomes 1000, 1000 and 500.
    while (ms > 1000) {
        real_wait_us(1000000);
        ms -= 1000;
    }
    real_wait_us(ms * 1000);
}

namespace {

struct termios g_saved_termios;
bool g_termios_saved = false;

}  // namespace

void terminal_keys_begin()
{
    if (g_termios_saved || !isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct termios raw = g_saved_termios;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    // Set only on success, so a second begin cannot save the raw settings as the original ones.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_termios_saved = true;
}

void terminal_keys_end()
{
    if (!g_termios_saved) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_termios_saved = false;
}

bool terminal_key_hit()
{
    if (!isatty(STDIN_FILENO)) return false;  // without a terminal no key is ever seen
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    // Does not wait and leaves the key unread, so the answer stays true until something reads the
    // input.
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void real_hold_until_ns(std::uint64_t t)
{
    // Zero means no hold. The extra step allows for a reading that was already almost a step old
    // when t was taken from it.
    if (t != 0) busy_wait_until_ns(t + clock_step_ns());
}

}  // namespace platform
