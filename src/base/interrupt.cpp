#include "base/interrupt.h"

#include <cstdio>
#include <exception>
#include <initializer_list>

namespace base {

volatile std::sig_atomic_t detail::pending_signal = 0;

namespace {

volatile std::sig_atomic_t g_stopping = 0;
int g_hold_depth = 0;

extern "C" void on_signal(int signo)
{
    if (g_stopping) return;
    if (detail::pending_signal != 0) {
        // The first signal was never acted on: stop now, the default way.
        std::signal(signo, SIG_DFL);
        std::raise(signo);
        return;
    }
    detail::pending_signal = signo;
}

}  // namespace

void interrupt_install()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read blocked on a pipe or a terminal returns, so that a
    // run waiting for input still stops (the front end then reports the signal).
    sa.sa_flags = 0;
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
