// Ctrl-C, SIGTERM, SIGHUP and SIGQUIT, and every other signal whose default
// ends the program (USR1, USR2, ALRM, VTALRM, PROF, XCPU, PWR; not those the
// run was started with ignored). The handler only records the signal; the run
// stops at the next interruption point (a register access, a wait, a step of an
// image tool) by throwing Interrupted, which the command front end catches.
// Work that must not be cut in half (a page write on the bus) holds the stop
// back with an InterruptHold until it is done.
//
// A second signal while the first has not yet been acted on (the run is stuck
// where it never reaches an interruption point) powers the module down with
// one raw write and ends the program at once, when
// it comes a second or more after the first or is a second Ctrl-C typed on the
// terminal; a burst of signals at once is one request. Once
// the run is stopping, further signals are ignored so that the module is
// powered down and the simulator state saved.
#pragma once

#include <csignal>

namespace base {

struct Interrupted {
    int signo;
};

namespace detail {
extern volatile std::sig_atomic_t pending_signal;
[[noreturn]] void interrupt_throw();
bool interrupt_may_stop();
}  // namespace detail

// Installs the handlers for those signals, and ignores
// SIGPIPE and SIGXFSZ: a closed pipe or a file size limit then makes the write
// fail, and the run's ordinary failure path (its message, the module powered
// down, no half-made file) follows instead of a silent death.
void interrupt_install();

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when closed), so
// that no file the run opens becomes its standard output or console. Called
// before anything else is opened. True when standard output was open.
bool standard_descriptors_open();

// For a fatal signal (SEGV, BUS, ABRT, FPE, ILL), and for a second signal that
// ends a stuck run at once: `last_words` runs in the handler (it must be
// async-signal-safe: it powers the module down with one raw register write),
// then the signal ends the program as it would have.
void fatal_signals_install(void (*last_words)());

// The signal received and not yet acted on, or 0.
inline int interrupt_pending_signal() { return detail::pending_signal; }

// True when a signal asks the run to stop and nothing holds the stop back.
inline bool interrupt_requested() { return detail::pending_signal != 0 && detail::interrupt_may_stop(); }

// An interruption point: throws Interrupted when interrupt_requested().
inline void interrupt_point()
{
    if (detail::pending_signal != 0 && detail::interrupt_may_stop()) detail::interrupt_throw();
}

// From here on no interruption point throws and signals are ignored: the run
// is finishing (its exit action runs).
void interrupt_stopping();

// A set of files is being put under their names (base::OutputBatch::commit): a
// signal then waits, and one that came while the names changed, of a commit
// that made every file, is known as such. When the command then ends
// without having passed an interruption point, its work was done: the signal
// does not turn it into an interrupted run.
void interrupt_commit_begins();
void interrupt_commit_made();  // every name of the commit is in place
// The signal that came during the last commit that made every file, if it is
// still the one pending; else 0.
int interrupt_during_finished_commit();

// Holds interruption back for its lifetime.
class InterruptHold {
public:
    InterruptHold();
    ~InterruptHold();
    InterruptHold(const InterruptHold&) = delete;
    InterruptHold& operator=(const InterruptHold&) = delete;
};

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", or "signal N".
const char* signal_name(int signo);

}  // namespace base
