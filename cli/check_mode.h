// The check mode (--check): reads every base of one file (-f) or of a
// mailbox (-a) once and reports what is wrong in it: mails whose stored CRC
// is not their text's, bytes at the end that are no mails, and attachment
// files that the mails name but the local attachment folder lacks. It
// writes nothing anywhere: no repaired copy, no claim, no backup.
//
// The local attachment folder is --attach-folder when given; else -p when
// it names a folder that exists here; else, in mailbox mode, the Attach
// folder the probe found. Without one the links are not checked, which
// "No local attachment folder, links not checked\n" says once.
//
// Exit status, its own: 0 when nothing was found, 1 when anything was, 2
// when a base could not be read at all (or no mailbox was found).
#ifndef KVFIX_CLI_CHECK_MODE_H_
#define KVFIX_CLI_CHECK_MODE_H_

// What the command line gave the check.
struct CheckOptions {
  const char* basePath = nullptr;      // -f
  const char* mailboxDir = nullptr;    // -a
  const char* attachDir = nullptr;     // -p
  const char* attachFolder = nullptr;  // --attach-folder
};

// Exit statuses of the check.
inline constexpr int kCheckClean = 0;
inline constexpr int kCheckFoundProblems = 1;
inline constexpr int kCheckUnreadable = 2;

// Runs the check of options.mailboxDir when it is set, else of
// options.basePath; returns its exit status.
int RunCheckMode(const CheckOptions& options);

#endif  // KVFIX_CLI_CHECK_MODE_H_
