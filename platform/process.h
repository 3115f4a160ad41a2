// The process's start-up on the platform layer: what main() does before
// the run, so that the run meets the same conditions on every system.
//
// TakeCommandLine comes first, in main(), before the arguments are read;
// then OpenNullOnClosedStandardFiles, before anything opens a file, and the
// limits. None of them prints anything.
#ifndef KVFIX_PLATFORM_PROCESS_H_
#define KVFIX_PLATFORM_PROCESS_H_

// Opens the null device on each of the standard descriptors 0, 1 and 2 that
// is closed (on Windows: the standard handles and the C library's streams),
// so that no file opened later by the run can take one of their numbers.
// Call it before anything else; nothing is reported.
void OpenNullOnClosedStandardFiles();

// Makes a write past the process's file-size limit fail with an error code
// instead of ending the process by a signal (nothing to do on Windows).
void IgnoreFileSizeLimitSignal();

// Raises the process's limit on open files to the most it may have, so
// that deep folder trees and long runs are not cut short by it (nothing to
// do on Windows). Nothing is reported; a limit that cannot be raised stays.
void RaiseOpenFileLimit();

// The most files the process may hold open now (its soft limit); a very
// large number where there is no such limit (Windows) or it cannot be read.
long long OpenFileLimit();

// Interruptions: SIGINT, SIGTERM and SIGHUP on POSIX (one that was
// ignored when the process started stays ignored), Ctrl+C and Ctrl+Break
// on Windows. Once CatchInterruptions has run, the first of them only sets
// a flag, which the run asks for with Interrupted() between its steps, so
// that it can remove its temporary names and say what became of the base
// before it ends by EndByInterruption. A second one ends the process at
// once. The POSIX handler only sets the flag (or, the second time, puts
// the signal's default action back and raises it): async-signal-safe.
void CatchInterruptions();

// True once an interruption came.
bool Interrupted();

// Ends the process by the interruption that came: on POSIX by its signal,
// at its default action; on Windows with status 128 + the C library's
// number of the signal (SIGINT for Ctrl+C, SIGBREAK for Ctrl+Break).
// Standard output and error are flushed first.
[[noreturn]] void EndByInterruption();

// Replaces *argc and *argv by the program's arguments in the encoding of
// this layer's paths. POSIX: left as the system gave them. Windows: the
// UTF-16 command line (GetCommandLineW) split as the C runtime splits it,
// each argument in UTF-8; the texts live for the whole run. Returns false
// when memory ran out (nothing is changed then).
bool TakeCommandLine(int* argc, char*** argv);

#endif  // KVFIX_PLATFORM_PROCESS_H_
