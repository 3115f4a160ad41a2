#include "cli/dry_run.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/report.h"
#include "codec/base64.h"
#include "platform/platform.h"

namespace {

// Appends one byte as the preview shows it.
void AppendShown(std::string* out, unsigned char c) {
  switch (c) {
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
    *out += escape;
    return;
  }
  *out += static_cast<char>(c);
}

// When an encoded word starts at value[at], appends its decoded bytes, sets
// *next after its "?=" and returns true; otherwise returns false.
bool AppendEncodedWord(std::string* out, const char* value, std::size_t length, std::size_t at, std::size_t* next) {
  if (at + 2 > length || value[at] != '=' || value[at + 1] != '?') return false;
  std::size_t mark = at + 2;
  while (mark < length && value[mark] != '?') ++mark;
  if (mark + 3 > length || (value[mark + 1] != 'B' && value[mark + 1] != 'b') || value[mark + 2] != '?') return false;
  const std::size_t textStart = mark + 3;
  std::size_t end = textStart;
  while (end + 1 < length && !(value[end] == '?' && value[end + 1] == '=')) ++end;
  if (end + 1 >= length) return false;

  const std::string text(value + textStart, end - textStart);
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  bool noMemory = false;
  const int n = Base64Decode(text.c_str(), reinterpret_cast<unsigned char*>(bytes.data()),
                             static_cast<std::uint32_t>(bytes.size()), &noMemory);
  // Without its working copy the decoder has not looked at the word: the
  // preview would show it undecoded as if it were no encoded word.
  if (noMemory) throw std::bad_alloc();
  if (n < 0) return false;
  for (int i = 0; i < n; ++i) AppendShown(out, static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]));
  *next = end + 2;
  return true;
}

// Returns the folder that holds path: what comes before its last separator,
// "." when it has none.
std::string FolderOf(const char* path) {
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == kPathSeparator || *p == '/') last = p;
  }
  if (last == nullptr) return ".";
  if (last == path) return std::string(1, *path);
  return std::string(path, static_cast<std::size_t>(last - path));
}

// Prints one "Would fail" line and returns false.
bool WouldFail(const std::string& reason) {
  ReportOut("Would fail: %s\n", reason.c_str());
  return false;
}

// The checks of DryRunCheckReplacement; may throw std::bad_alloc.
bool CheckReplacement(const char* basePath, const char* backupName, const char* tempName) {
  if (PathExists(tempName) && IsSameFile(basePath, tempName)) {
    return WouldFail(std::string("Input and output are the same file: ") + basePath);
  }
  if (!CanWriteFolder(".")) {
    return WouldFail(std::string("Can't create file ") + tempName + ": the current directory cannot be written");
  }
  const std::string rename = std::string("Can't rename ") + basePath + " to " + backupName;
  if (PathExists(backupName)) return WouldFail(rename + ": the backup name is taken");
  if (!CanWriteFolder(FolderOf(basePath).c_str())) return WouldFail(rename + ": the folder cannot be written");
  return true;
}

}  // namespace

std::string PreviewText(const char* value, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length;) {
    std::size_t next;
    if (AppendEncodedWord(&out, value, length, i, &next)) {
      i = next;
    } else {
      AppendShown(&out, static_cast<unsigned char>(value[i]));
      ++i;
    }
  }
  return out;
}

void DryRunBeginBase(DryRunTally* tally) {
  tally->pendingMails = tally->pendingChanged = tally->pendingValues = 0;
}

void DryRunMail(DryRunTally* tally, bool changed) {
  ++tally->pendingMails;
  if (changed) ++tally->pendingChanged;
}

void DryRunValue(DryRunTally* tally, const char* oldValue, std::size_t oldLength, const char* newValue,
                 std::size_t newLength) {
  if (oldLength == newLength && std::memcmp(oldValue, newValue, oldLength) == 0) return;
  ++tally->pendingValues;
  try {
    const std::string before = PreviewText(oldValue, oldLength);
    const std::string after = PreviewText(newValue, newLength);
    ReportOut("Would rewrite: %s -> %s\n", before.c_str(), after.c_str());
  } catch (const std::bad_alloc&) {
    ReportOut("Can't alloc memory for the preview of a value\n");
  }
}

bool DryRunCheckReplacement(DryRunTally* tally, const char* basePath, const char* backupName, const char* tempName) {
  ++tally->bases;
  tally->mails += tally->pendingMails;
  tally->mailsChanged += tally->pendingChanged;
  tally->values += tally->pendingValues;
  DryRunBeginBase(tally);
  try {
    return CheckReplacement(basePath, backupName, tempName);
  } catch (const std::bad_alloc&) {
    ReportOut("Can't alloc memory for the replacement checks\n");
    return false;
  }
}

void DryRunSummary(const DryRunTally& tally) {
  ReportOut("Dry run: %d bases, %lld mails, %lld to rewrite, %lld values; nothing was written\n", tally.bases,
            tally.mails, tally.mailsChanged, tally.values);
}
