// Looking file names up in a listed attachment folder.
#include "engine/attach_folder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/report.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

namespace {

TEST(AttachFolder, FindsExactNamesAndNamesInAnotherLetterCase) {
  ScratchDir dir;
  std::vector<std::string> names = {"report.doc", "plan.pdf", "Zeta"};
#ifndef _WIN32
  // Two spellings of one name, and a name beyond ASCII, where the file
  // system keeps them apart and as bytes.
  names.push_back("Report.DOC");
  names.push_back(
      "\xC3\xBC"
      "ber.txt");
#endif
  for (const std::string& name : names) ASSERT_TRUE(WriteFileBytes(dir / name, "x"));
  AttachFolder folder;
  ASSERT_TRUE(ReadAttachFolder(dir.path.c_str(), &folder));
  EXPECT_EQ(folder.names.size(), names.size());  // "." and ".." are not names
  struct Case {
    const char* name;
    AttachLookup lookup;
    const char* found;
  };
  std::vector<Case> cases = {
      {"report.doc", AttachLookup::kFound, ""},
      {"REPORT.doc", AttachLookup::kOtherCase, names.size() > 3 ? "Report.DOC" : "report.doc"},
      {"PLAN.PDF", AttachLookup::kOtherCase, "plan.pdf"},
      {"zeta", AttachLookup::kOtherCase, "Zeta"},
      {"plan.pd", AttachLookup::kMissing, ""},
      {"plan.pdfx", AttachLookup::kMissing, ""},
      {"", AttachLookup::kMissing, ""},
  };
#ifndef _WIN32
  cases.push_back({"Report.DOC", AttachLookup::kFound, ""});  // both spellings are there
  cases.push_back(
      {"\xC3\x9C"
       "ber.txt",
       AttachLookup::kMissing, ""});  // only A-Z are taken in either case
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view found;
    EXPECT_EQ(FindAttachment(folder, c.name, &found), c.lookup);
    if (c.lookup == AttachLookup::kOtherCase) {
      EXPECT_EQ(found, c.found);
    }
  }
}

TEST(AttachFolder, AFolderThatCannotBeListedSaysSo) {
  ScratchDir dir;
  AttachFolder folder;
  ReportCaptureScope capture;
  EXPECT_FALSE(ReadAttachFolder((dir / "none").c_str(), &folder));
  EXPECT_EQ(capture.text.out, dir / "none" + ": No such file or directory.\n");
}

}  // namespace
