// Handlers for aborts, std::terminate and fatal signals: crash record, backtrace, exit code 3.
#pragma once

namespace port {

// SIGABRT, std::terminate, and SIGSEGV/SIGILL/SIGBUS/SIGFPE on an alternate stack; earlier handlers are chained.
void installCrashHandlers();
// Gives the calling thread its own signal stack (released when the thread ends), so a stack overflow on it
// still reaches the crash handlers; the installing thread has one already.
void ensureCrashStack();
// Called first by the crash handlers (the pipeline cache's crash journal); must be async-signal-safe.
void setCrashJournalHook(void (*hook)());
// A fatal error about to be shown to the player: the run state and the crash journal record the crash
// now, since the run may be ended (a quit signal, the window closed) before the abort that follows.
void recordFatalError();

// The crash header, the raw frames and the symbolised frames in the run log, then on stderr, which a
// report leaves once it took nothing for a tenth of a second (a stream nobody reads).
void writeCrashBacktrace(const char* reason);
// The same report to one descriptor (stderr as above); async-signal-safe, and it takes no lock.
void writeBacktraceTo(int fd, const char* reason);

} // namespace port
