/*
 * Reads a folder's entry names once into a sorted vector and answers lookups from it by binary
 * search, without going back to the disk. Sorting and searching rest on the same case-folding
 * comparison, so the two must change together. A lookup first finds the run of names equal but for
 * case, then seeks the exact spelling within it.
 */
#include "engine/attach_folder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/error.h"
#include "platform/folder.h"
#include "report/report.h"

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Orders names with A-Z taken as a-z, and names equal so as byte for byte,
// so that every spelling of one name stands together, each exactly once.
int CompareFolded(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up sort after ASCII whether or not plain char is signed.
    const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

bool FoldedLess(std::string_view a, std::string_view b) {
  const int folded = CompareFolded(a, b);
  // Byte order breaks the tie: "Report.DOC" stands before "report.doc", as R is 0x52 and r is
  // 0x72.
  return folded != 0 ? folded < 0 : a < b;
}

}  // namespace

bool ReadAttachFolder(const char* path, AttachFolder* folder) {
  DirListing* listing = OpenDirListing(path);
  if (listing == nullptr) {
    if (IsNoMemory(LastErrorCode())) {
      ReportOut("Can't alloc memory for the listing of %s\n", path);
    } else {
      ReportOut("%s: No such file or directory.\n", path);
    }
    return false;
  }
  bool ok = true;
  // Caught here so that the listing is closed below on this path too; names read before the
  // failure stay in folder.
  try {
    while (const char* name = ReadDirEntry(listing)) {
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) folder->names.emplace_back(name);
    }
    std::sort(folder->names.begin(), folder->names.end(), FoldedLess);
  } catch (const std::bad_alloc&) {
    ReportOut("Can't alloc memory for the listing of %s\n", path);
    ok = false;
  }
  CloseDirListing(listing);
  return ok;
}

AttachLookup FindAttachment(const AttachFolder& folder, std::string_view name, std::string_view* found) {
  // The first of the spellings of name, all of which stand together.
  auto at = std::lower_bound(folder.names.begin(), folder.names.end(), name,
                             [](const std::string& a, std::string_view b) { return CompareFolded(a, b) < 0; });
  // The search may land on a different, greater name: "plan.pd" lands on "plan.pdf".
  if (at == folder.names.end() || CompareFolded(*at, name) != 0) return AttachLookup::kMissing;
  for (auto same = at; same != folder.names.end() && CompareFolded(*same, name) == 0; ++same) {
    if (*same == name) return AttachLookup::kFound;
  }
  *found = *at;
  // The view points into folder.names and lasts only while that vector is unchanged.
  return AttachLookup::kOtherCase;
}
