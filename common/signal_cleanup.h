#pragma once

// What a run must undo when a signal ends it: a progress line drawn on a
// terminal, and a temporary output file not yet renamed into place. One
// handler, for SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ, erases the one
// and removes the other, then lets the signal take its usual effect (the
// process ends by it, so its status is 128 + the signal's number). Signals
// the process ignores stay ignored. Only async-signal-safe calls happen in the
// handler; everything it reads is set before it is marked valid.

namespace common {

// Installs the handler, once. The setters below call it.
void install_signal_cleanup();

// What the handler does before the signal ends the run, for a run that ends
// otherwise without unwinding (memory that ran out): the progress line
// erased, the temporary file removed. Async-signal-safe.
void clean_up_before_exit();

// A progress line is shown on fd (-1: none is).
void set_progress_shown(int fd);

// The temporary file name, in the directory open as dir_fd, is removed by a
// signal until it is cleared. name must be shorter than 256 bytes.
//
// This is process-global state, one file at a time, because a signal
// handler can reach nothing else: replace_file, its only user, sets it
// while its temporary file has a name and clears it before it returns, and
// is not called from two threads at once (in gapseek only the thread that
// checks candidates writes the output).
void set_pending_temp(int dir_fd, const char* name);
void clear_pending_temp();

// While one is alive, a handled signal that would end the run waits: it is
// noted, and takes effect (cleanup, then the signal's usual end) when the
// last one goes. For a step that must not be cut in two: a file written in
// place from its first changed byte to its last, or a temporary file
// between getting its name and being registered for removal. Only for
// steps that end by themselves: a signal cannot stop a write that blocks.
// It holds for every thread, where blocking signals would hold for one.
class SignalsDeferred {
 public:
  SignalsDeferred();
  ~SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;
};

}  // namespace common
