#include "base/interrupt.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace base {

volatile std::sig_atomic_t detail::pending_signal = 0;

namespace {

volatile std::sig_atomic_t g_stopping = 0;
int g_hold_depth = 0;
void (*g_last_words)() = nullptr;  // the module's power off, from a handler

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
        // The first signal was never acted on: stop now, the default way, but
        // not with the module powered.
        if (g_last_words) g_last_words();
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
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signo, &sa, nullptr);
    // Every other signal whose default ends the program is a request to stop
    // as well, unless the run was started with it ignored (as nohup ignores
    // SIGHUP): a timer's SIGALRM or a user's SIGUSR1 must not leave the
    // module powered or the terminal raw.
    for (int signo : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR}) {
        struct sigaction old = {};
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(signo, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed pipe fails with EPIPE
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the file size limit fails with EFBIG
}

bool standard_descriptors_open()
{
    bool stdout_was_open = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) stdout_was_open = false;
        // The lowest free descriptor: this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) ::close(opened);
    }
    return stdout_was_open;
}

namespace {

extern "C" void on_fatal_signal(int signo)
{
    if (g_last_words) g_last_words();
    g_last_words = nullptr;
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

}  // namespace

void fatal_signals_install(void (*last_words)())
{
    g_last_words = last_words;
    struct sigaction sa = {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signo : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) sigaction(signo, &sa, nullptr);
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

namespace {

bool g_signal_before_commit = false;
int g_signal_of_finished_commit = 0;

}  // namespace

void interrupt_commit_begins() { g_signal_before_commit = detail::pending_signal != 0; }

void interrupt_commit_made()
{
    if (!g_signal_before_commit && detail::pending_signal != 0) g_signal_of_finished_commit = detail::pending_signal;
}

int interrupt_during_finished_commit()
{
    return g_signal_of_finished_commit == detail::pending_signal ? g_signal_of_finished_commit : 0;
}

InterruptHold::InterruptHold() { ++g_hold_depth; }
InterruptHold::~InterruptHold() { --g_hold_depth; }

const char* signal_name(int signo)
{
    switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGXCPU: return "SIGXCPU";
    case SIGPWR: return "SIGPWR";
    default: {
        static char text[24];
        std::snprintf(text, sizeof text, "signal %d", signo);
        return text;
    }
    }
}

}  // namespace base
