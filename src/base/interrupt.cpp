#include "base/interrupt.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <initializer_list>

namespace base {

volatile std::sig_atomic_t detail::pending_signal = 0;

namespace {

volatile std::sig_atomic_t g_stopping = 0;
int g_hold_depth = 0;

struct timespec g_first_at;  // when the signal now pending came

// A second signal is a request to end now only when it comes a second or more
// after the first, or is a second Ctrl-C typed on the terminal. A burst of one
// signal (timeout(1) sends SIGTERM to the program and to its group at once) is
// one request to stop at the next safe point.
bool ends_now(int signo, const siginfo_t* info)
{
    if (signo == SIGINT && info && info->si_code == SI_KERNEL && detail::pending_signal == SIGINT) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms = (now.tv_sec - g_first_at.tv_sec) * 1000LL + (now.tv_nsec - g_first_at.tv_nsec) / 1000000;
    return ms >= 1000;
}

extern "C" void on_signal(int signo, siginfo_t* info, void*)
{
    if (g_stopping) return;
    if (detail::pending_signal != 0) {
        if (!ends_now(signo, info)) return;
        // The first signal was never acted on: stop now, the default way.
        std::signal(signo, SIG_DFL);
        std::raise(signo);
        return;
    }
    clock_gettime(CLOCK_MONOTONIC, &g_first_at);
    detail::pending_signal = signo;
}

}  // namespace

void interrupt_install()
{
    struct sigaction sa = {};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read blocked on a pipe or a terminal returns, so that a
    // run waiting for input still stops (the front end then reports the signal).
    sa.sa_flags = SA_SIGINFO;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &sa, nullptr);
}

bool detail::interrupt_may_stop()
{
    // Never throw while unwinding (a destructor that touches the port).
    return !g_stopping && g_hold_depth == 0 && std::uncaught_exceptions() == 0;
}

void detail::interrupt_throw()
{
    g_stopping = 1;
    throw Interrupted{pending_signal};
}

void interrupt_stopping() { g_stopping = 1; }

InterruptHold::InterruptHold() { ++g_hold_depth; }
InterruptHold::~InterruptHold() { --g_hold_depth; }

const char* signal_name(int signo)
{
    switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: {
        static char text[24];
        std::snprintf(text, sizeof text, "signal %d", signo);
        return text;
    }
    }
}

}  // namespace base
