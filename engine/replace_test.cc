// The replacement step in-process: its end state and the undoing of a
// failed second step.
#include "engine/replace.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/stream.h"
#include "report/report.h"
#include "tests/support/fixture.h"
#include "tests/support/open_file.h"
#include "tests/support/scratch.h"

namespace {

// ReplaceBaseIn for a base and a repaired copy given by their paths alone
// (the copy is opened here), as the run reaches them through their open
// files.
bool ReplaceBase(const char* basePath, const char* backupName, const char* tempPath) {
  FileHandle base = kNoFile;
  std::FILE* read = OpenForReading(basePath);
  int error = read == nullptr ? LastErrorCode() : KeepStreamHandle(read, &base);
  if (read != nullptr) std::fclose(read);
  if (error != 0) return RenameFailed(basePath, backupName, error);
  FileHandle temp = kNoFile;
  error = OpenFileHandle(tempPath, &temp);
  if (error != 0) {
    CloseFile(base);
    return RenameFailed(tempPath, basePath, error);
  }
  Folder* folder = OpenFolderOf(basePath);
  if (folder == nullptr) {
    error = LastErrorCode();
    CloseFile(temp);
    CloseFile(base);
    return RenameFailed(basePath, backupName, error);
  }
  bool changed;
  const bool done = ReplaceBaseIn({folder, basePath, backupName, tempPath, temp, base, false}, &changed);
  CloseFolder(folder);
  CloseFile(temp);
  CloseFile(base);
  return done;
}

struct Replaced {
  bool ok;
  std::string out;
};

Replaced Replace(const std::string& base, const std::string& backup, const std::string& temp) {
  ReportCaptureScope capture;
  bool ok = ReplaceBase(base.c_str(), backup.c_str(), temp.c_str());
  return {ok, capture.text.out};
}

// A base "old" and a copy "new" in "messages.tmp", held open as a repair
// holds them at its replacement step, with the base's folder.
struct HeldCopy {
  ScratchDir dir;
  std::string base = dir / "b.kvb";
  std::string backup = dir / "b.kvb.old";
  std::string temp = dir / "messages.tmp";
  FileHandle copy = kNoFile;
  FileHandle read = kNoFile;
  Folder* folder = nullptr;

  // False (after a failed expectation) when the scene could not be made.
  bool Make() {
    if (!WriteFileBytes(base, "old") || !WriteFileBytes(temp, "new")) return false;
    EXPECT_EQ(OpenFileHandle(temp.c_str(), &copy), 0);
    read = HandleAsThePassKeepsIt(base);
    folder = OpenFolderOf(base.c_str());
    return copy != kNoFile && folder != nullptr;
  }
  ReplaceFiles Files(bool unclaimed) const {
    return {folder, base.c_str(), backup.c_str(), temp.c_str(), copy, read, unclaimed};
  }
};

// Expects out to be one line that starts with prefix and goes on with the
// system's error text.
void ExpectOneLine(const std::string& out, const std::string& prefix) {
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  EXPECT_GT(out.size(), prefix.size() + 1);
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(ReplaceBase, PutsTheCopyInPlaceAndKeepsTheBase) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", "old"));
  ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", "new"));
  Replaced r = Replace(dir / "b.kvb", dir / "b.kvb.old", dir / "messages.tmp");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), "new");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old"), "old");
  EXPECT_FALSE(PathExists((dir / "messages.tmp").c_str()));
}

TEST(ReplaceBase, AFailedSecondStepIsUndone) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", "old"));
  // No repaired copy where it is expected: the move onto the base fails
  // after the backup was made.
  Replaced r = Replace(dir / "b.kvb", dir / "b.kvb.old", dir / "missing.tmp");
  EXPECT_FALSE(r.ok);
  ExpectOneLine(r.out, "Can't rename " + (dir / "missing.tmp") + " to " + (dir / "b.kvb") + ": ");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), "old");
  EXPECT_FALSE(PathExists((dir / "b.kvb.old").c_str()));
}

TEST(ReplaceBase, ATakenBackupNameChangesNothing) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", "old"));
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb.old", "older"));
  ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", "new"));
  Replaced r = Replace(dir / "b.kvb", dir / "b.kvb.old", dir / "messages.tmp");
  EXPECT_FALSE(r.ok);
  ExpectOneLine(r.out, "Can't rename " + (dir / "b.kvb") + " to " + (dir / "b.kvb.old") + ": ");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), "old");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old"), "older");
  EXPECT_EQ(ReadFileBytes(dir / "messages.tmp"), "new");
}

// Another program moves the copy away and puts its own file at its name.
// Under a claim that stops the replacement; without one (no locks), where
// the copy goes in place through its open file, the name may be another
// run's copy now: the copy is put in place all the same. The planted file
// keeps its name and bytes either way.
TEST(ReplaceBase, ACopyNoLongerAtItsNameIsPutInPlaceOnlyWithoutAClaim) {
  for (const bool unclaimed : {false, true}) {
    SCOPED_TRACE(unclaimed ? "unclaimed" : "claimed");
    HeldCopy held;
    ASSERT_TRUE(held.Make());
    const ScratchDir& dir = held.dir;
    const std::string& base = held.base;
    const std::string& backup = held.backup;
    const std::string& temp = held.temp;
    ASSERT_EQ(std::rename(temp.c_str(), (dir / "moved").c_str()), 0);
    ASSERT_TRUE(WriteFileBytes(temp, "planted"));
    bool changed = false;
    std::string out;
    bool ok;
    {
      ReportCaptureScope capture;
      ok = ReplaceBaseIn(held.Files(unclaimed), &changed);
      out = capture.text.out;
    }
    CloseFolder(held.folder);
    CloseFile(held.copy);
    CloseFile(held.read);
    EXPECT_EQ(ReadFileBytes(temp), "planted");
    if (unclaimed && CanLinkOpenFiles()) {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(changed);
      EXPECT_EQ(out, "");
      EXPECT_EQ(ReadFileBytes(base), "new");
      EXPECT_EQ(ReadFileBytes(backup), "old");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(changed);
      EXPECT_EQ(out, "messages.tmp was changed by another program, " + base + " not replaced\n");
      EXPECT_EQ(ReadFileBytes(base), "old");
      EXPECT_FALSE(PathExists(backup.c_str()));
    }
    EXPECT_EQ(ReadFileBytes(dir / "moved"), "new");
  }
}

TEST(ReplaceBase, TheCopyIsPutInPlaceThroughItsOpenFile) {
  HeldCopy held;
  ASSERT_TRUE(held.Make());
  const std::string& base = held.base;
  const std::string& backup = held.backup;
  const std::string& temp = held.temp;
  bool changed = true;
  EXPECT_TRUE(ReplaceBaseIn(held.Files(false), &changed));
  EXPECT_FALSE(changed);
  CloseFolder(held.folder);
  CloseFile(held.read);
  // The base is now the very file that was opened.
  FileId open, named;
  ASSERT_EQ(GetHandleId(held.copy, &open), 0);
  ASSERT_EQ(GetNameId(base.c_str(), &named), 0);
  EXPECT_EQ(open.index, named.index);
#ifndef _WIN32
  // (Wine reports no volume serial number for some open files.)
  EXPECT_EQ(open.device, named.device);
#endif
  CloseFile(held.copy);
  EXPECT_EQ(ReadFileBytes(base), "new");
  EXPECT_EQ(ReadFileBytes(backup), "old");
  EXPECT_FALSE(PathExists(temp.c_str()));
}

}  // namespace
