// Warnings for an attachment directory that looks wrong for the mail
// client, which reads the paths kvfix writes as Windows paths. They go to
// standard error only, and the run goes on as it would without them. Each
// names the directory and the form in which attachment paths will be
// written: the directory, a backslash and the file's name.
#ifndef KVFIX_ENGINE_ATTACH_WARNINGS_H_
#define KVFIX_ENGINE_ATTACH_WARNINGS_H_

// What RefuseIllegalAttachDir made of a -p.
enum class AttachDirCheck {
  kUsable,    // nothing was printed
  kRefused,   // "Illegal file name: %s\n" was printed on standard error
  kNoMemory,  // nothing was printed: no memory for the line
};

// Refuses the directory of -p when no path of the mail client can hold it:
// a byte below 0x20, 0x7F, or one of " < > | * ? (the ? of a leading
// "\\?\" aside), which Windows allows in no name. Such a directory would
// be written into every attachment path, where the client finds nothing,
// and a line end would start a header line of its own. The line shows the
// text as it came, its control bytes as C escapes; on Windows a quote in it
// gets a second line that says how cmd.exe and PowerShell made it.
AttachDirCheck RefuseIllegalAttachDir(const char* attachDir);

// Warns about the directory of -p: a drive with no backslash after it (what
// an unquoted D:\Mail\Box\Attach becomes in a POSIX shell), neither a drive
// and backslash nor a \\server\share path, a backslash at its end.
void WarnAboutAttachDir(const char* attachDir);

// Warns about the default directory of mailbox mode where it is built from
// a path of this machine that the mail client does not see (a system whose
// separator is no backslash).
void WarnAboutDefaultAttachDir(const char* attachDir);

#endif  // KVFIX_ENGINE_ATTACH_WARNINGS_H_
