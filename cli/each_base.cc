#include "cli/each_base.h"

#include "platform/error.h"
#include "platform/file.h"
#include "report/report.h"
#include "walk/mailbox_probe.h"

int RunOnBasesOf(const char* basePath, const char* mailboxDir, const ModeHalves& halves, void* mode) {
  return mailboxDir != nullptr ? halves.mailbox(mode, mailboxDir) : halves.oneBase(mode, basePath);
}

Folder* OpenFolderOfBase(const char* basePath) {
  Folder* folder = OpenFolderOf(basePath);
  if (folder != nullptr) return folder;
  if (IsNoMemory(LastErrorCode())) {
    ReportOut("Can't alloc memory for the folder of %s\n", basePath);
  } else {
    ReportOut("File %s not found\n", basePath);
  }
  return nullptr;
}

bool RefuseNoMailbox(int probe) {
  if (IsMailbox(probe)) return false;
  ReportOut("This directory doesn't like as mailbox.\n");
  return true;
}

namespace {

// The walk of the bases of one mailbox: the mode's half, and the bases it
// remembered.
struct MailboxWalk {
  const MailboxBases* bases;
  FileIdSet remembered;
};

// The walk's visitor (context: the MailboxWalk).
WalkCode VisitBase(void* context, const WalkEntry& entry, WalkMemory* memory) {
  auto* walk = static_cast<MailboxWalk*>(context);
  FileId id;
  // Before the first base remembered there is nothing to look it up in.
  if (walk->remembered.count > 0 && GetFileIdIn(entry.folder, entry.name, &id) == 0 &&
      HoldsFile(walk->remembered, id)) {
    ReportOut("Already %s, skipped: %s\n", walk->bases->doneWord, entry.path);
    return WalkCode::kDone;
  }
  const BaseVisited visited = walk->bases->visit(walk->bases->mode, entry, memory);
  // Remembering a base only spares a second visit of it; when there is no
  // memory for that the walk goes on all the same.
  if (visited.remember && GetFileIdIn(entry.folder, entry.name, &id) == 0) RememberFile(id, &walk->remembered);
  return visited.code;
}

}  // namespace

bool ForEachMailboxBase(const char* mailboxDir, const MailboxBases& bases, WalkMemory* memory) {
  MailboxWalk walk{&bases, {}};
  return WalkMailboxTrees(mailboxDir, {VisitBase, &walk, false, bases.failedVisit}, memory);
}
