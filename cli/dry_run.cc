/*
 * Turns changed values into one-line previews and counts what a dry run meets, in two stages.
 * Mails and values of the base under way go to pending counts; DryRunBaseDone adds them to the
 * totals and clears them, while DryRunBeginBase drops those of a pass that never got there. The
 * summary prints totals only.
 */
#include "cli/dry_run.h"

#include <cstdio>
#include <new>

#include "report/report.h"

namespace {

// Appends bytes as the preview shows them.
void AppendShown(std::string* out, std::string_view bytes) {
  for (const char byte : bytes) {
    // Where char is signed, a byte such as 0xC3 would be negative and wrongly count as below 0x20.
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '\n': *out += "\\n"; continue;
      case '\r': *out += "\\r"; continue;
      case '\t': *out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      // Room for a backslash, x, two hex digits and the NUL: 0x1F becomes \x1F.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
      *out += escape;
      continue;
    }
    *out += byte;
  }
}

}  // namespace

std::string PreviewText(std::string_view lead, std::string_view path, std::string_view trail) {
  std::string out;
  out.reserve(lead.size() + path.size() + trail.size());
  AppendShown(&out, lead);
  AppendShown(&out, path);
  AppendShown(&out, trail);
  return out;
}

// Goes straight to the total, so the base counts even when its pending mails are dropped.
void DryRunBaseReached(DryRunTally* tally) { ++tally->bases; }

void DryRunBeginBase(DryRunTally* tally) {
  tally->pendingMails = tally->pendingChanged = tally->pendingValues = 0;
}

void DryRunMail(DryRunTally* tally, bool changed) {
  ++tally->pendingMails;
  if (changed) ++tally->pendingChanged;
}

void DryRunValue(DryRunTally* tally, const ValueChange& change) {
  if (change.oldValue == change.newValue) return;
  // Counted before the preview is built, so a value whose preview finds no memory still counts.
  ++tally->pendingValues;
  try {
    const std::string before = PreviewText(change.lead, change.oldPath, change.trail);
    const std::string after = PreviewText(change.lead, change.newPath, change.trail);
    ReportOut("Would rewrite: %s -> %s\n", before.c_str(), after.c_str());
  } catch (const std::bad_alloc&) {
    ReportOut("Can't alloc memory for the preview of a value\n");
  }
}

void DryRunBaseDone(DryRunTally* tally) {
  tally->mails += tally->pendingMails;
  tally->mailsChanged += tally->pendingChanged;
  tally->values += tally->pendingValues;
  DryRunBeginBase(tally);
}

void DryRunSummary(const DryRunTally& tally) {
  ReportOut("Dry run: %d bases, %lld mails, %lld to rewrite, %lld values; nothing was written\n", tally.bases,
            tally.mails, tally.mailsChanged, tally.values);
}
