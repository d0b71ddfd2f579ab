#pragma once
// The end of the program on the signals that ask a program to end: SIGTERM
// (a logout, `kill`), SIGINT (Ctrl+C in a terminal) and SIGHUP (its terminal
// closed). Each ends it as File > Exit answered Yes does, through the run
// time's endProgram() on the GUI thread: what sounds fades out at the speaker
// first, and the exit status is 0. SIGKILL cannot be caught and is not.
//
// The handler itself only writes one byte to a pipe (async-signal-safe, on
// whichever thread the signal lands); a socket notifier on the GUI thread
// reads it from the event loop, a nested one too (a dialog or a box open),
// and ends the program there.

namespace corvane::host {

class RunTime;

// Installs the handlers; GUI thread, once, with the application object made.
// `runTime` must live until the program ends. False when the pipe cannot be
// made: the signals then keep their default action.
bool endOnSignals(RunTime& runTime);

} // namespace corvane::host
