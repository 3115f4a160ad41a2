// The current directory's repaired copy, "messages.tmp": the one file that
// every repair of a run writes in turn before the replacement step puts it
// in the place of its base.
//
// The life of one copy:
//
//   free --ClaimTempCopy--> claimed --CreateTempCopy--> created --CloseTempCopy--> free
//                              |                                     ^
//                              +--------(creation failed)------------+
//
// - free: this run holds neither the claim nor the file.
// - claimed: no other kvfix run uses "messages.tmp" of this directory
//   (another run's claim is waited for; a directory without locks is used
//   unclaimed). Nothing is written yet.
// - created: a leftover of an earlier run has been removed (never the base
//   itself: that is refused with "Input and output are the same file")
//   and "messages.tmp" made anew, exclusively, never through a link. Where
//   the current directory keeps every name made in it (append-only), the
//   copy is made without a name instead (unnamed), and the claim's own
//   empty file keeps the name "messages.tmp". The
//   copy pass writes and closes the stream it was given; TempCopy keeps a
//   second handle of the same open file, through which the replacement
//   step reaches the copy, and NamesOpenFile tells whether the name
//   still leads to that file.
// - CloseTempCopy closes the kept handle and releases the claim, whatever
//   state the copy is in; after a failed repair the copy stays behind under
//   its name, for the next repair to remove.
//
// A dry run takes no claim and makes no copy.
#ifndef KVFIX_ENGINE_TEMP_COPY_H_
#define KVFIX_ENGINE_TEMP_COPY_H_

#include <cstdio>

#include "platform/claim.h"
#include "platform/file.h"
#include "platform/folder.h"

// The fixed name of the repaired copy, in the current directory.
inline constexpr const char* kTempName = "messages.tmp";

struct TempCopy {
  DirClaim claim;
  bool claimed = false;
  FileHandle file = kNoFile;  // the copy, once created
  // The copy has no name (the current directory keeps every name made in
  // it, so that the copy's could never be removed): it gets one only
  // beside its base, as the base.
  bool unnamed = false;
};

// Takes the claim on the current directory's repaired copy, waiting while
// another run holds it; the first wait of a run is announced on standard
// error ("Waiting for another kvfix run in this directory to finish\n").
// Returns true when it waited: the other run may have repaired the base
// that this run has read meanwhile.
bool ClaimTempCopy(TempCopy* copy);

// Creates the copy for the base open as base (basePath for the line):
// removes a leftover that is not the base itself and makes "messages.tmp"
// anew. Returns its stream for the copy pass, or null after the line that
// says why ("Input and output are the same file: %s\n", "Can't create file
// %s\n").
std::FILE* CreateTempCopy(TempCopy* copy, std::FILE* base, const char* basePath);

// True while path names the open file; a link at that name, or any other
// file put there, is not it.
bool NamesOpenFile(const char* path, FileHandle file);

// True when the claim holds the copy's name for this run, so that no other
// kvfix run takes it meanwhile; false where no claim could be had (no
// locks here, or the name is another user's file).
bool ClaimsItsName(const TempCopy& copy);

// Closes the kept handle and releases the claim.
void CloseTempCopy(TempCopy* copy);

// Removes "messages.tmp" when it is another name of the base open as base
// (reached as the last part of basePath in folder), and the base is not
// itself named so in the current directory, and the base is the repair of
// its latest backup (kvfix's mark): the repaired copy of a run that was
// interrupted after its put-in-place and before it removed the copy's
// name. Likewise "messages.tmp" when it is no name of the base but the
// complete copy that a run from another file system left after its
// put-in-place: the caller's, mode 0600, one name, and exactly the bytes
// of that base (its size compared first, so that no other base costs a
// read). Only under the claim, so that a live run's name is left
// alone; where links of open files are not made (Windows), never. Says
// "Removed %s left by an interrupted run\n". Returns true when it found no
// file of that name, so that the checks just after need not look again.
bool RemoveCopyLeftAsBase(std::FILE* base, const Folder* folder, const char* basePath);

// For an interrupted run: removes the copy's name while it still names the
// copy (a partial copy included), then closes it as CloseTempCopy does.
void DropTempCopy(TempCopy* copy);

#endif  // KVFIX_ENGINE_TEMP_COPY_H_
