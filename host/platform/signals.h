#pragma once
// Process signals: SIGINT and SIGTERM ask a console server to stop cleanly;
// SIGPIPE is ignored so a peer that goes away only fails the write.

#include <spawn.h>

#include <functional>

namespace tavora::platform {

// SIGPIPE ignored. Every program calls this first.
void ignoreSigpipe();

// Installs SIGINT/SIGTERM handlers. On the first signal stopRequested()
// becomes true and the stop handler (if any) runs on a helper thread, never
// in signal context. The calling thread, and every thread it starts after,
// block SIGINT, SIGTERM and SIGHUP: only that helper takes them. Call it
// before any other thread starts. Idempotent.
void installStopSignals();
// The same for SIGHUP too (the desktop host ends with its session).
void alsoStopOnHangup();
// The function to run when a stop is requested; replaces the previous one,
// and returns only once no call of the previous one is under way. When a
// stop was already requested it runs at once on the calling thread. It may
// run more than once, so it must be idempotent, and it must not call
// setStopHandler itself.
void setStopHandler(std::function<void()> handler);
bool stopRequested();
// A program started by the host begins with no signal blocked and the stop
// signals and SIGPIPE at their default actions, whatever the host's threads
// have. The first is for a forked child before exec (async-signal-safe);
// the second adds the same to a spawn's attributes.
void resetSignalsForExec();
void resetSignalsForSpawn(posix_spawnattr_t& attr);
// Same effect as a signal (for tests and in-process shutdown).
void requestStop();

// Standard output line-buffered even on a pipe, so each console line reaches
// whoever reads it as soon as it is printed.
void makeConsoleLineBuffered();

}  // namespace tavora::platform
