// The one table of the lines that say a step of a repair failed, or what
// became of a name that an interrupted run left: the real steps
// (engine/transaction.h, engine/temp_copy.h, engine/replace.h, engine/repair_step.h)
// print them when the step fails, and the dry run's checks before the pass
// (engine/base_checks.h) hold the same text after "Would fail: ", so that the
// two can never say different things about one failure.
//
// Each entry is a printf format; the compiler checks the arguments of every
// use against it.
#ifndef KVFIX_ENGINE_STEP_TEXTS_H_
#define KVFIX_ENGINE_STEP_TEXTS_H_

// What a dry run puts before the line of a step that would fail.
inline constexpr char kWouldFailPrefix[] = "Would fail: ";

// Each entry: the steps that print it (the dry run: before the pass, as
// checks); the arguments of its format.
// current dir; its path.
inline constexpr char kSharedCurrentDirText[] =
    "Current directory can be changed by other users, run kvfix from a directory only you can write: %s\n";
// claim, copy; base.
inline constexpr char kSameFileText[] = "Input and output are the same file: %s\n";
// base in use; base.
inline constexpr char kInUseText[] = "%s is in use by another program; close the mail client and run kvfix again\n";
// copy; messages.tmp.
inline constexpr char kCreateFailedText[] = "Can't create file %s\n";
// copy; messages.tmp, reason.
inline constexpr char kCreateFailedBecauseText[] = "Can't create file %s: %s\n";
// copy; messages.tmp.
inline constexpr char kCurrentDirRemovedText[] = "Can't create file %s: the current directory was removed\n";
// copy, beside; where, needed, free.
inline constexpr char kNoRoomText[] = "Not enough free space for %s: %lld bytes needed, %lld free\n";
// beside, backup, put in place; from, to, reason.
inline constexpr char kRenameFailedText[] = "Can't rename %s to %s: %s\n";
// beside; base.
inline constexpr char kCopyChangedText[] = "messages.tmp was changed by another program, %s not replaced\n";
// carry; base, reason.
inline constexpr char kCarryFailedText[] = "Can't carry the access list of %s to its repair: %s\n";
// backup, put in place; base.
inline constexpr char kBaseChangedText[] = "%s was changed by another program, not replaced\n";
// put in place; base, base, suffix, reason.
inline constexpr char kNewVersionKeptText[] = "%s was changed by another program, its new version kept as %s%s: %s\n";
// undo, removal; path, suffix, reason.
inline constexpr char kRemoveFailedText[] = "Can't remove %s%s: %s\n";
// undo; messages.tmp, reason.
inline constexpr char kRestoreFailedText[] = "Can't restore %s: %s\n";
// beside; base, suffix.
inline constexpr char kLeftoverText[] = "Leftover %s%s from an interrupted run, not removed\n";
// any leftover; path, suffix.
inline constexpr char kRemovedLeftText[] = "Removed %s%s left by an interrupted run\n";

#endif  // KVFIX_ENGINE_STEP_TEXTS_H_
