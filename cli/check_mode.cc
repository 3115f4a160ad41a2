#include "cli/check_mode.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/each_base.h"
#include "engine/attach_folder.h"
#include "engine/base_lines.h"
#include "engine/dry_run.h"
#include "msgbase/check.h"
#include "msgbase/name_split.h"
#include "platform/alloc.h"
#include "platform/charset.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "report/report.h"
#include "walk/mailbox_probe.h"

namespace {

// The state of one check run, over all its bases.
struct CheckRun {
  const AttachFolder* attach = nullptr;      // null: links are not looked up
  NameSplit plainSplit = NameSplit::kBytes;  // how plain values are split, as the rewriting splits them
  BaseCheckCounts counts;
  long long missing = 0;
  int bases = 0;
  bool unreadable = false;  // a base could not be read at all
};

// Prints the line of a missing attachment file, whose name's bytes are in
// charset.
void ReportMissing(const AttachmentName& link, long long mail, const AttachLookup lookup, std::string_view found) {
  const ShownValue name = ValueForOutput(link.charset, link.name);
  const HeapPtr<char> shown = PreviewText({}, name.text, {});
  const bool otherCase = lookup == AttachLookup::kOtherCase;
  const HeapPtr<char> other = shown && otherCase ? PreviewText({}, found, {}) : nullptr;
  if (!shown || (otherCase && !other)) {
    ReportOut("Can't alloc memory for the preview of a value\n");
  } else if (otherCase) {
    ReportOut("Missing attachment: %s (mail %lld) (found as %s)\n", shown.get(), mail, other.get());
  } else {
    ReportOut("Missing attachment: %s (mail %lld)\n", shown.get(), mail);
  }
}

// The name of link as the attachment folder's listing would name the file:
// decoded from its character set (the plain values' one when it names
// none) into the listing's; its bytes as they stand when they cannot be.
// *held keeps a converted name.
std::string_view NameAsTheClientReadsIt(const AttachmentName& link, HeapPtr<char>* held) {
  std::string_view charset = link.charset;
  const std::size_t star = charset.find('*');
  if (star != std::string_view::npos) charset = charset.substr(0, star);
  char name[64];
  if (charset.size() >= sizeof name) return link.name;
  charset.copy(name, charset.size());
  name[charset.size()] = '\0';
  std::size_t length = 0;
  if (NameAsListed(name, link.name.data(), link.name.size(), held, &length) != CharsetResult::kConverted || !*held) {
    held->reset();
    return link.name;
  }
  return {held->get(), length};
}

void WatchLink(void* context, long long mail, const AttachmentName& link) {
  auto* run = static_cast<CheckRun*>(context);
  if (run->attach == nullptr) return;
  HeapPtr<char> held;
  const std::string_view name = NameAsTheClientReadsIt(link, &held);
  std::string_view found;
  const AttachLookup lookup = FindAttachment(*run->attach, name, &found);
  if (lookup == AttachLookup::kFound) return;
  ++run->missing;
  ReportMissing(link, mail, lookup, found);
}

// Checks the base at path (in folder, when not null).
void CheckOneBase(CheckRun* run, const Folder* folder, const char* path) {
  ReportOut("Checking file: %s\n", path);
  ++run->bases;
  BaseTalk talk = BaseLines();
  const BaseCheckResult result = CheckMessageBase(folder, path, WatchLink, run, &run->counts, run->plainSplit, &talk);
  PrintBaseNote(talk.failure);
  if (result != BaseCheckResult::kRead) {
    run->unreadable = true;
  }
}

// How the plain values of this machine are split.
NameSplit PlainSplit() {
  char charset[64];
  PlainValueCharset(charset, sizeof charset);
  return SplitOfCharset(charset, std::strlen(charset));
}

int EndCheck(const CheckRun& run) {
  ReportOut(
      "Check: %d bases, %lld mails, %lld attachment links, %lld missing, %lld CRC mismatches, %d unreadable "
      "tails\n",
      run.bases, run.counts.mails, run.counts.links, run.missing, run.counts.crcMismatches, run.counts.unreadableTails);
  if (run.unreadable) return kCheckUnreadable;
  const bool problems = run.missing > 0 || run.counts.crcMismatches > 0 || run.counts.unreadableTails > 0;
  return problems ? kCheckFoundProblems : kCheckClean;
}

// Whether -p names a folder that can be listed here.
enum class LocalFolder { kYes, kNo, kNoMemory };

LocalFolder IsLocalFolder(const char* path) {
  DirListing* listing = OpenDirListing(path);
  if (listing == nullptr) {
    if (!IsNoMemory(LastErrorCode())) return LocalFolder::kNo;
    ReportOut("Can't alloc memory for the listing of %s\n", path);
    return LocalFolder::kNoMemory;
  }
  CloseDirListing(listing);
  return LocalFolder::kYes;
}

// Settles the local attachment folder and reads it into *attach; probeAttach
// is the Attach folder the mailbox probe found (or null). Returns false
// when a folder that was asked for cannot be read; *found tells whether
// there is one at all.
bool SettleAttachFolder(const CheckOptions& options, const char* probeAttach, AttachFolder* attach, bool* found) {
  const char* path = options.attachFolder;
  if (path == nullptr && options.attachDir != nullptr) {
    const LocalFolder local = IsLocalFolder(options.attachDir);
    if (local == LocalFolder::kNoMemory) return false;
    if (local == LocalFolder::kYes) path = options.attachDir;
  }
  if (path == nullptr) path = probeAttach;
  *found = path != nullptr;
  if (path == nullptr) {
    ReportOut("No local attachment folder, links not checked\n");
    return true;
  }
  return ReadAttachFolder(path, attach);
}

// The single-file half (context: the CheckOptions).
int CheckSingleFile(void* context, const char* basePath) {
  const CheckOptions& options = *static_cast<const CheckOptions*>(context);
  AttachFolder attach;
  bool found = false;
  if (!SettleAttachFolder(options, nullptr, &attach, &found)) return kCheckUnreadable;
  CheckRun run;
  run.attach = found ? &attach : nullptr;
  run.plainSplit = PlainSplit();
  CheckOneBase(&run, nullptr, basePath);
  return EndCheck(run);
}

// The walk's visitor of a check (context: the CheckRun). Every base is
// remembered: one met again is checked once.
BaseVisited CheckEntry(void* context, const WalkEntry& entry, WalkMemory* /* memory */) {
  CheckOneBase(static_cast<CheckRun*>(context), entry.folder, entry.path);
  return {WalkCode::kDone, true};
}

// The mailbox half (context: the CheckOptions).
int CheckWholeMailbox(void* context, const char* mailboxDir) {
  const CheckOptions& options = *static_cast<const CheckOptions*>(context);
  const int probe = CheckMailbox(mailboxDir);
  if (RefuseNoMailbox(probe)) return kCheckUnreadable;
  AttachFolder attach;
  bool found = false;
  const std::size_t room = std::strlen(mailboxDir) + sizeof "/Attach";
  HeapPtr<char> probeAttach(static_cast<char*>(AllocBytes(room)));
  if (!probeAttach) {
    ReportOut("Can't alloc memory for the path of %s\\Attach\n", mailboxDir);
    return kCheckUnreadable;
  }
  std::snprintf(probeAttach.get(), room, "%s%cAttach", mailboxDir, kPathSeparator);
  if (!SettleAttachFolder(options, (probe & kNoAttach) != 0 ? nullptr : probeAttach.get(), &attach, &found)) {
    return kCheckUnreadable;
  }
  CheckRun run;
  run.attach = found ? &attach : nullptr;
  run.plainSplit = PlainSplit();
  WalkMemory memory;
  if (!ForEachMailboxBase(mailboxDir, {CheckEntry, &run, "checked"}, &memory)) {
    ReportOut("Can't alloc memory for the folder paths of %s\n", mailboxDir);
    return kCheckUnreadable;
  }
  // A folder that could not be listed holds bases that were not read.
  if (memory.foldersCutShort > 0) run.unreadable = true;
  return EndCheck(run);
}

}  // namespace

int RunCheckMode(const CheckOptions& options) {
  CheckOptions asked = options;
  return RunOnBasesOf(options.basePath, options.mailboxDir, {CheckSingleFile, CheckWholeMailbox}, &asked);
}
