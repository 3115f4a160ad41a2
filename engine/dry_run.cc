#include "engine/dry_run.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "report/report.h"

namespace {

// The text that the preview shows for byte: a C escape for a control byte,
// the byte itself otherwise. Returns its length.
std::size_t ShownByte(char byte, char* shown) {
  const auto c = static_cast<unsigned char>(byte);
  switch (c) {
    case '\n': std::memcpy(shown, "\\n", 2); return 2;
    case '\r': std::memcpy(shown, "\\r", 2); return 2;
    case '\t': std::memcpy(shown, "\\t", 2); return 2;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
    std::memcpy(shown, escape, 4);
    return 4;
  }
  *shown = byte;
  return 1;
}

// Writes bytes as the preview shows them at out (when not null) and returns
// the length of that text.
std::size_t PutShown(std::string_view bytes, char* out) {
  std::size_t length = 0;
  for (const char byte : bytes) {
    char shown[4];
    const std::size_t n = ShownByte(byte, shown);
    if (out != nullptr) std::memcpy(out + length, shown, n);
    length += n;
  }
  return length;
}

}  // namespace

HeapPtr<char> PreviewText(std::string_view lead, std::string_view path, std::string_view trail) {
  const std::string_view parts[] = {lead, path, trail};
  std::size_t length = 0;
  for (const std::string_view part : parts) length += PutShown(part, nullptr);
  HeapPtr<char> text(static_cast<char*>(AllocBytes(length + 1)));
  if (!text) return text;
  std::size_t at = 0;
  for (const std::string_view part : parts) at += PutShown(part, text.get() + at);
  text.get()[at] = '\0';
  return text;
}

void DryRunBaseReached(RepairTally* tally) { ++tally->bases; }

void DryRunBeginBase(RepairTally* tally) { tally->pendingMails = tally->pendingChanged = tally->pendingValues = 0; }

void DryRunMail(RepairTally* tally, bool changed) {
  ++tally->pendingMails;
  if (changed) ++tally->pendingChanged;
}

void DryRunValue(RepairTally* tally, const ValueChange& change) {
  if (change.oldValue == change.newValue) return;
  ++tally->pendingValues;
  // On a console, in the characters the user reads.
  const ShownValue lead = ValueForOutput({}, change.lead);
  const ShownValue oldPath = ValueForOutput(change.charset, change.oldPath);
  const ShownValue newPath = ValueForOutput(change.charset, change.newPath);
  const ShownValue trail = ValueForOutput({}, change.trail);
  const HeapPtr<char> before = PreviewText(lead.text, oldPath.text, trail.text);
  const HeapPtr<char> after = before ? PreviewText(lead.text, newPath.text, trail.text) : nullptr;
  if (!after) {
    ReportOut("Can't alloc memory for the preview of a value\n");
    return;
  }
  ReportOut("Would rewrite: %s -> %s\n", before.get(), after.get());
}

void DryRunBaseDone(RepairTally* tally) {
  tally->mails += tally->pendingMails;
  tally->mailsChanged += tally->pendingChanged;
  tally->values += tally->pendingValues;
  DryRunBeginBase(tally);
}

void DryRunSummary(const RepairTally& tally) {
  ReportOut("Dry run: %d bases, %lld mails, %lld to rewrite, %lld values; nothing was written\n", tally.bases,
            tally.mails, tally.mailsChanged, tally.values);
}
