// The exit statuses of kvfix. Their values are what scripts around the tool
// test; in single-file mode they run against the usual convention, and a
// repaired base ends the run with 1.
#ifndef KVFIX_CLI_EXIT_STATUS_H_
#define KVFIX_CLI_EXIT_STATUS_H_

// The run did what it was asked and stopped as planned: the help or version
// text, the usage line, an empty file name refused, a mailbox walked to its
// end, or a mailbox without Attach and no -p.
inline constexpr int kExitDone = 0;

// The run stopped before any repair: memory ran out for an option's text,
// for the backup name of the single base or for a path of the mailbox; or
// in mailbox mode the directory is no mailbox or the current directory may
// not be used.
inline constexpr int kExitStopped = 1;

// Single-file mode: the base was repaired and put in place.
inline constexpr int kExitFileRepaired = 1;

// Single-file mode: the base could not be repaired or put in place; it is
// as it was.
inline constexpr int kExitFileNotRepaired = 0;

#endif  // KVFIX_CLI_EXIT_STATUS_H_
