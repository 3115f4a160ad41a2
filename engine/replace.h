// The replacement step: puts a repaired copy in the place of its base and
// keeps the former base under a backup name.
//
// Calling sequence, per base (engine/temp_copy.h): ClaimTempCopy(),
// CreateTempCopy() and the copy pass; when it returned 0, ReplaceBaseIn(...);
// then CloseTempCopy().
//
// Guarantees: the base path never names anything but a complete file (the
// former base or the repaired copy) and changes in one atomic rename; no
// file is ever overwritten or removed except the names this run made; an
// existing backup is never replaced (a backup name that another program
// takes after it was chosen gives way to the next free number, a few times
// at most); the copy is handled through its open
// file only: it is linked (or copied) from that open file under a name of
// this run beside the base, "<base>.kvfix.tmp" or the next free one, and
// that name is renamed over the base, so that nothing done to the names in
// the current directory can put another file in the base's place (as a
// second look, the copy is put in place only while "messages.tmp" still
// names it, where a claim holds that name). A name beside the base that exists already is reported
// ("Leftover %s from an interrupted run, not removed\n") and left alone.
//
// Error handling: on failure one line names the failed step ("Can't rename
// %s to %s: %s\n", or "messages.tmp was changed by another program, %s not
// replaced\n"), everything done before it is undone, and the repaired copy
// stays at its temporary name. The steps, the names they make and their
// undoing are those of one transaction (engine/transaction.h); every line is
// one of engine/step_texts.h.
#ifndef KVFIX_ENGINE_REPLACE_H_
#define KVFIX_ENGINE_REPLACE_H_

#include <cstddef>
#include <cstdio>

#include "engine/temp_copy.h"
#include "platform/file.h"
#include "platform/folder.h"

// Prints "Can't rename %s to %s: %s\n" for a rename of from to to that
// failed with error (the restore's rename too) and returns false.
bool RenameFailed(const char* from, const char* to, int error);

// What the replacement step works on.
struct ReplaceFiles {
  const Folder* folder;    // the folder that holds the base
  const char* basePath;    // the base's path, for lines; its last part names it in folder
  const char* backupPath;  // basePath followed by ".old" or ".old.N"
  const char* tempPath;    // the repaired copy's name in the current directory
  FileHandle temp;         // the repaired copy, open
  FileHandle base;         // the base as it was read, open: the source of the repair's attributes
  bool unclaimed;          // no claim held tempPath (no locks here): another run may have taken the name
  // When not null: gives backupPath, in place, the next free backup name,
  // for a backup name that another program took after it was chosen;
  // false when there is none.
  bool (*renumberBackup)(void* context) = nullptr;
  void* renumberContext = nullptr;
  // backupPath names the base already, as an interrupted run's backup step
  // left it: it is checked to name the base that was read, not made, and
  // not removed by an undo.
  bool backupInPlace = false;
  // The size and change time of the base when it was opened for the pass
  // (size -1: not known), so that a base written in place meanwhile is not
  // replaced.
  FileStamp readStamp;
  // The copy has no name of its own (engine/temp_copy.h): tempPath is not
  // looked at, removed or given back.
  bool copyUnnamed = false;
  // The identity of base, when the caller knows it (an open file's never
  // changes); otherwise asked of base.
  const FileId* readId = nullptr;
  // The caller makes the put-in-place durable (engine/durable_batch.h): the
  // commit does not flush the base's folder.
  bool folderFlushLeft = false;
};

// The names beside the base under which the repair waits for the moment
// of its rename: the base's name followed by BesideSuffixOf(0),
// ".kvfix.tmp", then ".kvfix.2.tmp" and so on, kBesideNames of them. A name
// that exists is never this run's: it is passed over after "Leftover %s
// from an interrupted run, not removed\n" and left alone.
inline constexpr int kBesideNames = 100;
struct BesideSuffix {
  char text[32];
};
BesideSuffix BesideSuffixOf(int n);

// The room for a name beside the base: the base's name, one entry of its
// folder, then a suffix and its NUL. An entry's name is kMaxNameLength
// bytes at most on POSIX, and kMaxNameLength UTF-16 units on Windows (and
// on NTFS elsewhere), each of which takes at most three bytes of UTF-8.
inline constexpr std::size_t kBesideNameRoom = 3 * kMaxNameLength + sizeof BesideSuffix{}.text;

// Writes into name the name of candidate n beside the base named baseName
// (its last path part), and returns that candidate's suffix.
BesideSuffix BesideNameOf(const char* baseName, int n, char (&name)[kBesideNameRoom]);

// Removes the names beside the base at basePath in folder that interrupted
// runs left: one that is another name of the base's latest backup
// backupName (null: none), the base as it was, which a run interrupted
// just after it exchanged the two names left there (its backup keeps it);
// and one that is a repair of the base open as base and nothing more, of
// the base's owner and written by nobody else, that no live run holds
// (a run interrupted before its put-in-place). Says "Removed %s left by an
// interrupted run\n" for each; any other file under such a name stays.
void RemoveBesideNamesLeft(const Folder* folder, const char* basePath, const char* backupName, std::FILE* base);

// What the replacement of a dry run would say before the rename of the
// base at basePath in folder: the line of each name beside the base that
// it would pass over.
void PreviewBesideNames(const Folder* folder, const char* basePath);

// Returns true when the repaired copy is in place and the backup exists.
// *changed is set when tempPath no longer named the copy, or the base's
// name no longer the base that was read (the repair then counts as
// failed). Where the copy is put in place through its open file, an
// unclaimed tempPath is not looked at: another kvfix run of the user,
// unclaimed too, may have made it its own copy's name meanwhile. When the
// base's access list cannot be carried over to the copy, nothing is
// replaced ("Can't carry the access list of %s to its repair: %s\n"); a
// step of an undo that fails is said ("Can't remove %s: %s\n").
bool ReplaceBaseIn(const ReplaceFiles& files, bool* changed);

#endif  // KVFIX_ENGINE_REPLACE_H_
