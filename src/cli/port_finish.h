// The end of a run on its port.
#pragma once

namespace cli {

// The exit action of every run past the argument check, also an interrupted
// one: a page still programming is let finish, the module is powered down, the
// terminal mode of P is given back and the port closed (the simulator saves
// its state then). It runs once: at the end of cli::run, so that a port that
// could not be closed fails the run, or at exit for any other way out.
//
// It acts only on a port that this run opened: a command that needs no port
// (L, X, M, XB, MB, an unknown word) never claims one, so it never drives a
// printer's lines on that port nor cuts into another run that holds it.
//
// False when the port failed on the way or could not be closed.
bool finish_with_port();

}  // namespace cli
