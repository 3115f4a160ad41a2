// kvfix.exe on folder names outside the ANSI code page and on paths past
// MAX_PATH, in mailbox mode, its dry run and single-file mode. The test
// program runs under more than one code page (see tests/CMakeLists.txt);
// every name must work under each, and the lines name the folders in the
// code page, a character it lacks as the system's replacement.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wide-win32.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

// The form of a UTF-8 path that the file functions take.
std::wstring Sys(const std::string& path) {
  std::wstring wide;
  EXPECT_EQ(SystemPath(path.c_str(), &wide), 0) << path;
  return wide;
}

// Makes the folder at path and every missing one above it, below base.
bool MakeFolders(const std::string& base, const std::string& relative) {
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = relative.find('\\', at + 1);
    const std::string path = base + "\\" + relative.substr(0, at);
    if (!CreateDirectoryW(Sys(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}

bool WriteBytes(const std::string& path, const std::string& bytes) { return WriteSystemFile(Sys(path), bytes, false); }

// The bytes of path; "<missing>" when it cannot be opened.
std::string ReadBytes(const std::string& path) { return ReadSystemFile(Sys(path)); }

// A UTF-8 text as the system writes it in the ANSI code page.
std::string InCodePage(const std::string& text) {
  std::wstring wide;
  EXPECT_EQ(WideFromUtf8(text.c_str(), text.size(), &wide), 0);
  std::string bytes(4 * wide.size() + 1, '\0');
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), bytes.data(),
                                    static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// A base with a plain and an encoded attachment header.
std::string SampleBase() {
  return BaseHeaderBytes(32) + MailBytes("Subject: a\r\n\r\nno attachment\r\n") +
         MailBytes("X-Content-File: C:\\Old\\Attach\\file1.doc\r\n\r\nbody\r\n") +
         MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\n");
}

// What single-file mode makes of SampleBase with -p E:\A.
std::string RepairedSample() {
  return BaseHeaderBytes(32) + MailBytes("Subject: a\r\n\r\nno attachment\r\n") +
         MailBytes("X-Content-File: E:\\A\\file1.doc\r\n\r\nbody\r\n") +
         MailBytes("X-Content-File: =?utf-8?B?RTpcQVxwbGFuLnBkZg==?=\r\n\r\n");
}

// A chain of levels folders of 100 UTF-16 units each, Cyrillic in each name.
std::string Chain(int levels) {
  std::string chain;
  for (int i = 0; i < levels; ++i) {
    if (i > 0) chain += "\\";
    chain += "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0-" + std::to_string(i) + "-";  // "Папка-N-"
    chain += std::string(100 - 8 - std::to_string(i).size(), 'x');
  }
  return chain;
}

struct NameRow {
  const char* name;
  std::string folder;  // below Box\Inbox
};

std::ostream& operator<<(std::ostream& out, const NameRow& row) { return out << row.name; }

const std::vector<NameRow>& Rows() {
  static const std::vector<NameRow> rows = {
      {"Ascii", "Plain"},
      {"Cyrillic", "\xD0\xA0\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0"},  // Работа
      {"CyrillicAndCjk",
       "\xD0\x9F\xD0\xBE\xD0\xB5\xD0\xB7\xD0\xB4\xD0\xBA\xD0\xB8\\\xE6\x97\xA5\xE6\x9C\xAC"},  // Поездки\日本
      {"EmojiSurrogatePair", "emoji \xF0\x9F\x93\x81"},                                        // emoji 📁
      {"Latin1AndCombiningMarks",
       "Stra\xC3\x9F"
       "e\\Cafe\xCC\x81 \xC3\xA0 la c\xC3\xA1rta"},  // Straße\Café à la cárta
      {"PathPast260", Chain(3)},
      {"PathPast1000", Chain(10)},
  };
  return rows;
}

class Names : public ::testing::TestWithParam<NameRow> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    folder_ = "Box\\Inbox\\" + GetParam().folder;
    base_ = folder_ + "\\messages.kvb";
    ASSERT_TRUE(MakeFolders(dir_.path, folder_));
    ASSERT_TRUE(MakeFolders(dir_.path, "Box\\Sent"));
    ASSERT_TRUE(MakeFolders(dir_.path, "Box\\Attach"));
    ASSERT_TRUE(WriteBytes(dir_ / base_, SampleBase()));
  }

  // The line that names the base as kvfix prints it.
  std::string ProcessingLine() const { return "Processing file: " + InCodePage(base_) + "\n"; }

  ScratchDir dir_;
  std::string folder_;
  std::string base_;
};

TEST_P(Names, TheBaseIsReachedInEveryMode) {
  {
    SCOPED_TRACE("-n -a");
    RunResult r = Kvfix(dir_.path, {"-n", "-a", "Box", "-p", "E:\\A"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(ProcessingLine()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Dry run: 1 bases, 3 mails, 2 to rewrite, 2 values; nothing was written\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(ReadBytes(dir_ / base_), SampleBase());
    EXPECT_EQ(ReadBytes(dir_ / (base_ + ".old")), "<missing>");
  }
  {
    SCOPED_TRACE("-a");
    RunResult r = Kvfix(dir_.path, {"-a", "Box", "-p", "E:\\A"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(ProcessingLine()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Path too long"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("No such file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() < 6 ? 0 : r.out.size() - 6), "Done.\n");
    EXPECT_EQ(ReadBytes(dir_ / base_), RepairedSample());
    EXPECT_EQ(ReadBytes(dir_ / (base_ + ".old")), SampleBase());
  }
  {
    SCOPED_TRACE("-f");
    ASSERT_TRUE(DeleteFileW(Sys(dir_ / (base_ + ".old")).c_str()));
    ASSERT_TRUE(DeleteFileW(Sys(dir_ / base_).c_str()));
    ASSERT_TRUE(WriteBytes(dir_ / base_, SampleBase()));
    RunResult r = Kvfix(dir_.path, {"-f", base_, "-p", "E:\\A"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 32\nend of file reached!\n");
    EXPECT_EQ(ReadBytes(dir_ / base_), RepairedSample());
    EXPECT_EQ(ReadBytes(dir_ / (base_ + ".old")), SampleBase());
  }
  EXPECT_EQ(ReadBytes(dir_ / "messages.tmp"), "<missing>");
}

INSTANTIATE_TEST_SUITE_P(Folders, Names, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<NameRow>& row) { return std::string(row.param.name); });

// All the names in one mailbox, split between Inbox and Sent: the dry run
// counts every base, and the real run repairs every one.
TEST(NamesInOneMailbox, EveryBaseIsCountedAndRepaired) {
  ScratchDir dir;
  ASSERT_TRUE(MakeFolders(dir.path, "Box\\Attach"));
  std::vector<std::string> bases;
  for (std::size_t i = 0; i < Rows().size(); ++i) {
    const std::string folder = std::string(i % 2 == 0 ? "Box\\Inbox\\" : "Box\\Sent\\") + Rows()[i].folder;
    ASSERT_TRUE(MakeFolders(dir.path, folder));
    bases.push_back(folder + "\\messages.kvb");
    ASSERT_TRUE(WriteBytes(dir / bases.back(), SampleBase()));
  }
  const std::string count = std::to_string(bases.size());
  RunResult dry = Kvfix(dir.path, {"-n", "-a", "Box", "-p", "E:\\A"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_NE(dry.out.find("Dry run: " + count + " bases, "), std::string::npos) << dry.out;
  RunResult real = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\A"});
  EXPECT_EQ(real.status, 0) << real.out;
  for (const std::string& base : bases) {
    EXPECT_NE(real.out.find("Processing file: " + InCodePage(base) + "\n"), std::string::npos) << base;
    EXPECT_EQ(ReadBytes(dir / base), RepairedSample()) << base;
    EXPECT_EQ(ReadBytes(dir / (base + ".old")), SampleBase()) << base;
  }
  EXPECT_EQ(real.out.substr(real.out.size() < 6 ? 0 : real.out.size() - 6), "Done.\n");
}

// The names in the lines follow the code page: under 1251 a Cyrillic name is
// its cp1251 bytes, under 1252 the system's replacement; a base that is
// missing is named the same way.
TEST(NamesInLines, FollowTheCodePage) {
  const std::string work = "\xD0\xA0\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0";  // Работа
  const std::string inCodePage = GetACP() == 1251 ? "\xD0\xE0\xE1\xEE\xF2\xE0" : "??????";
  ASSERT_TRUE(GetACP() == 1251 || GetACP() == 1252) << GetACP();
  EXPECT_EQ(InCodePage(work), inCodePage);
  ScratchDir dir;
  RunResult r = Kvfix(dir.path, {"-f", work + "\\messages.kvb", "-p", "E:\\A"});
  EXPECT_EQ(r.out, "File " + inCodePage + "\\messages.kvb not found\n");
  EXPECT_EQ(r.status, 0);
}

// A current directory whose access list lets everyone add and remove names
// is refused before any base is touched.
TEST(SharedDirectory, ACurrentDirectoryOthersMayChangeIsRefused) {
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir / "b.kvb", SampleBase()));
  void* descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                                   nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  const DWORD set = SetNamedSecurityInfoW(Sys(dir.path).data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
  LocalFree(descriptor);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
  RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "E:\\A"});
  EXPECT_EQ(r.out.rfind("Current directory can be changed by other users, run kvfix from a directory only you can "
                        "write: ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadBytes(dir / "b.kvb"), SampleBase());
}

}  // namespace
