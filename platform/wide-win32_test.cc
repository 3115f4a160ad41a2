// The Windows half's own pieces: the UTF-8 <-> UTF-16 bridge, the form of a
// path handed to the system, printed text, the access-list check of the
// current directory, and the questions asked through a held folder by a
// name outside the code page.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/claim.h"
#include "platform/error.h"
#include "platform/folder.h"
#include "platform/stream.h"
#include "platform/wide-win32.h"

namespace {

std::wstring WideOf(const std::string& text) {
  std::wstring wide;
  EXPECT_EQ(WideFromUtf8(text.c_str(), text.size(), &wide), 0) << text;
  return wide;
}

TEST(WideText, RoundTripsEveryKindOfName) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  };
  const std::vector<Case> cases = {
      {"ASCII", "Inbox\\a b", L"Inbox\\a b"},
      {"Latin-1 and a combining mark",
       "Stra\xC3\x9F"
       "e Cafe\xCC\x81",
       L"Stra\u00DFe Cafe\u0301"},
      {"Cyrillic", "\xD0\xA0\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0", L"\u0420\u0430\u0431\u043E\u0442\u0430"},
      {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
      {"a surrogate pair", "emoji \xF0\x9F\x93\x81", L"emoji \xD83D\xDCC1"},
      {"the last code point", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
      // A lone surrogate, which Windows names may hold, keeps its place.
      {"a lone high surrogate",
       "a\xED\xA0\xBD"
       "b",
       std::wstring(L"a") + wchar_t(0xD83D) + L"b"},
      {"a lone low surrogate at the end", "a\xED\xB3\x81", std::wstring(L"a") + wchar_t(0xDCC1)},
      {"empty", "", L""},
  };
  for (const Case& c : cases) {
    std::wstring wide;
    ASSERT_EQ(WideFromUtf8(c.utf8.c_str(), c.utf8.size(), &wide), 0) << c.name;
    EXPECT_EQ(wide, c.utf16) << c.name;
    std::string back;
    ASSERT_EQ(Utf8FromWide(c.utf16.c_str(), c.utf16.size(), &back), 0) << c.name;
    EXPECT_EQ(back, c.utf8) << c.name;
  }
}

TEST(WideText, RefusesBytesThatAreNoUtf8) {
  const std::vector<std::string> cases = {
      "\x80",              // a continuation byte alone
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong '/'
      "\xE6\x97",          // cut short
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xFF",              // never a lead byte
      "\xD0\xE0\xE1",      // code page 1251 bytes
  };
  for (const std::string& bytes : cases) {
    std::wstring wide;
    EXPECT_EQ(WideFromUtf8(bytes.c_str(), bytes.size(), &wide), ERROR_NO_UNICODE_TRANSLATION) << bytes;
    EXPECT_FALSE(IsStrictUtf8(bytes.c_str(), bytes.size())) << bytes;
  }
}

// Strict UTF-8, as mail and code pages take it, holds no surrogate: not a
// lone one, nor the two halves of a pair each written on its own.
TEST(WideText, StrictUtf8HoldsNoSurrogate) {
  struct Case {
    std::string bytes;
    bool strict;
  };
  const Case cases[] = {
      {"", true},
      {"plain \xD0\xA0 \xE6\x97\xA5 \xF0\x9F\x93\x81 \xEF\xBF\xBF", true},
      {"a\xED\x9F\xBF", true},  // U+D7FF, the last before the surrogates
      {"a\xED\xA0\x80", false},
      {"a\xED\xB3\x81", false},
      {"\xED\xA0\xBD\xED\xB3\x81", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStrictUtf8(c.bytes.c_str(), c.bytes.size()), c.strict) << c.bytes;
}

// Into a buffer of the caller's, without heap memory: the size of the whole
// text is told, and a room too small takes whole characters only.
TEST(WideText, GoesIntoABufferByWholeCharacters) {
  const std::wstring wide = std::wstring(L"a\u0420") + L"\xD83D\xDCC1" + wchar_t(0xD83D);  // 1 + 2 + 4 + 3 bytes
  struct Case {
    std::size_t room;
    std::string text;
  };
  const Case cases[] = {
      {11, "a\xD0\xA0\xF0\x9F\x93\x81\xED\xA0\xBD"},
      {10, "a\xD0\xA0\xF0\x9F\x93\x81"},
      {7, "a\xD0\xA0"},
      {4, "a\xD0\xA0"},
      {3, "a"},
      {1, ""},
  };
  for (const Case& c : cases) {
    char text[16];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(Utf8IntoBuffer(wide.c_str(), wide.size(), text, c.room), 10u) << c.room;
    EXPECT_EQ(std::string(text), c.text) << c.room;
  }
  EXPECT_EQ(Utf8IntoBuffer(wide.c_str(), wide.size(), nullptr, 0), 10u);
}

// The system's text of an error needs no heap memory and ends without the
// system's line end; a code without a text is named by its number.
TEST(WideText, ErrorTextIsTheSystemsLineWithoutItsEnd) {
  const std::string denied = ErrorText(ERROR_ACCESS_DENIED).text;
  EXPECT_FALSE(denied.empty());
  EXPECT_NE(denied.back(), '\n');
  EXPECT_NE(denied.back(), '\r');
  EXPECT_EQ(std::string(ErrorText(0x2BADF00D).text), "Unknown error 732819469");
}

// The current directory in UTF-16, with a separator at its end.
std::wstring CurrentDirectory() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
  std::wstring dir(buffer, n);
  if (dir.back() != L'\\') dir += L'\\';
  return dir;
}

TEST(SystemPathForm, ShortPathsStayLongOnesGoAbsoluteWithThePrefix) {
  const std::string longName(300, 'x');
  std::wstring wide;
  // A short path is handed over as it stands, separators and all.
  ASSERT_EQ(SystemPath("Box/Inbox\\a", &wide), 0);
  EXPECT_EQ(wide, L"Box/Inbox\\a");
  ASSERT_EQ(SystemPath("", &wide), 0);
  EXPECT_EQ(wide, L"");

  ASSERT_EQ(SystemPath(("C:\\Mail/" + longName + "/m.kvb").c_str(), &wide), 0);
  EXPECT_EQ(wide, L"\\\\?\\C:\\Mail\\" + WideOf(longName) + L"\\m.kvb");
  // A relative one is made absolute against the current directory, "." and
  // ".." resolved as the system resolves them.
  ASSERT_EQ(SystemPath(("a/./b/../" + longName).c_str(), &wide), 0);
  EXPECT_EQ(wide, L"\\\\?\\" + CurrentDirectory() + L"a\\" + WideOf(longName));
  ASSERT_EQ(SystemPath(("\\\\server\\share\\" + longName).c_str(), &wide), 0);
  EXPECT_EQ(wide, L"\\\\?\\UNC\\server\\share\\" + WideOf(longName));
  const std::string prefixed = "\\\\?\\C:\\" + longName;
  ASSERT_EQ(SystemPath(prefixed.c_str(), &wide), 0);
  EXPECT_EQ(wide, WideOf(prefixed));

  // Up to the system's limit, and no further; counted in UTF-16 units.
  const std::string cjk = "\xE6\x97\xA5";  // three bytes, one unit
  std::string deep = "C:\\";
  while (deep.size() / 3 < 32000) deep += cjk;
  ASSERT_EQ(SystemPath(deep.c_str(), &wide), 0);
  EXPECT_EQ(SystemPath((deep + std::string(800, 'y')).c_str(), &wide), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(SystemPath("\xC0\x80", &wide), ERROR_NO_UNICODE_TRANSLATION);
}

// --- Printed text --------------------------------------------------------------

KVFIX_PRINTF_FORMAT(2, 3) void Print(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintText(stream, format, args);
  va_end(args);
}

// A UTF-8 text as the system writes it in the ANSI code page.
std::string InCodePage(const std::string& text) {
  const std::wstring wide = WideOf(text);
  std::string bytes(4 * wide.size() + 1, '\0');
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), bytes.data(),
                                    static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// What PrintText writes to a file for text.
std::string PrintedToFile(const std::string& text) {
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, directory) == 0 || GetTempFileNameW(directory, L"kvp", 0, name) == 0) return "";
  std::FILE* file = _wfopen(name, L"wb");
  if (file == nullptr) return "";
  Print(file, "<%s>", text.c_str());
  std::fclose(file);
  file = _wfopen(name, L"rb");
  std::string bytes;
  char buffer[4096];
  std::size_t n;
  while (file != nullptr && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  if (file != nullptr) std::fclose(file);
  DeleteFileW(name);
  return bytes;
}

TEST(PrintedText, GoesToAFileInTheCodePageAndOtherBytesAsTheyStand) {
  // Each text is made of parts: UTF-8, which the code page takes in, and
  // bytes that are no UTF-8 (as a mail's own bytes may be), which stay.
  struct Part {
    std::string text;
    bool utf8;
  };
  std::string emojis;
  for (int i = 0; i < 3000; ++i) emojis += "\xF0\x9F\x93\x81";  // past the stack room and many steps
  const std::vector<std::pair<const char*, std::vector<Part>>> cases = {
      {"ASCII", {{"Processing file: Box\\Inbox\\messages.kvb", true}}},
      {"Cyrillic and CJK", {{"\xD0\xA0\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0 \xE6\x97\xA5", true}}},
      {"Latin-1",
       {{"Stra\xC3\x9F"
         "e",
         true}}},
      {"code page 1251 bytes among UTF-8",
       {{"a \xC3\xA9 ", true}, {"\xD0\xE0\xE1", false}, {" \xE6\x97\xA5", true}, {"\xFF", false}}},
      {"a text cut inside a sequence", {{"x", true}, {"\xE6\x97", false}}},
      {"thousands of surrogate pairs", {{emojis, true}}},
  };
  for (const auto& [name, parts] : cases) {
    std::string text;
    std::string expected;
    for (const Part& part : parts) {
      text += part.text;
      expected += part.utf8 ? InCodePage(part.text) : part.text;
    }
    EXPECT_EQ(PrintedToFile(text), "<" + expected + ">") << name;
  }
}

// --- The access list of a shared current directory --------------------------------

struct LocalHolder {
  void* memory = nullptr;
  ~LocalHolder() {
    if (memory != nullptr) LocalFree(memory);
  }
};

TEST(SharedDirectory, AnyoneButTheTrustedWhoMayChangeNamesMakesItShared) {
  // The caller and the owner are two users of their own here.
  const wchar_t* kCaller = L"S-1-5-21-1-2-3-1001";
  LocalHolder caller;
  ASSERT_TRUE(ConvertStringSidToSidW(kCaller, &caller.memory));
  const std::wstring own =
      L"O:S-1-5-21-1-2-3-1002D:(A;;FA;;;S-1-5-21-1-2-3-1002)(A;;FA;;;S-1-5-21-1-2-3-1001)"
      L"(A;;FA;;;SY)(A;;FA;;;BA)";
  struct Case {
    const char* name;
    std::wstring sddl;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"caller, owner, SYSTEM and Administrators only", own, false},
      {"others may read and list", own + L"(A;;FRFX;;;WD)(A;;FR;;;BU)", false},
      {"Everyone may add files", own + L"(A;;0x2;;;WD)", true},
      {"Users may add folders", own + L"(A;;0x4;;;BU)", true},
      {"Authenticated Users may delete children", own + L"(A;;0x40;;;AU)", true},
      {"another user may delete", own + L"(A;;SD;;;S-1-5-21-1-2-3-1003)", true},
      {"another user may change the access list", own + L"(A;;WD;;;S-1-5-21-1-2-3-1003)", true},
      {"another user may take ownership", own + L"(A;;WO;;;S-1-5-21-1-2-3-1003)", true},
      {"Everyone has generic write", own + L"(A;;GW;;;WD)", true},
      {"Everyone has generic all", own + L"(A;;GA;;;WD)", true},
      {"Everyone has full control", own + L"(A;;FA;;;WD)", true},
      {"a grant that only passes to new files", own + L"(A;OICIIO;FA;;;WD)", false},
      {"a denial of everything", own + L"(D;;FA;;;WD)", false},
      {"an empty access list", L"O:S-1-5-21-1-2-3-1002D:", false},
  };
  for (const Case& c : cases) {
    LocalHolder descriptor;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor.memory, nullptr))
        << c.name << ": " << GetLastError();
    EXPECT_EQ(DescriptorLetsOthersChangeNames(descriptor.memory, caller.memory), c.shared) << c.name;
  }

  // No access list present, and a NULL one (made by SetSecurityDescriptorDacl:
  // Wine reads "NO_ACCESS_CONTROL" as an empty list), let everyone.
  SECURITY_DESCRIPTOR bare;
  ASSERT_TRUE(InitializeSecurityDescriptor(&bare, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(DescriptorLetsOthersChangeNames(&bare, caller.memory));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&bare, TRUE, nullptr, FALSE));
  EXPECT_TRUE(DescriptorLetsOthersChangeNames(&bare, caller.memory));
}

// Takes every name of one whole listing of folder with its kind.
bool TakeListed(void* context, const char* name, EntryKind kind) {
  static_cast<std::vector<std::pair<std::string, EntryKind>>*>(context)->emplace_back(name, kind);
  return true;
}

// A folder and a base whose names lie outside every code page: the listing
// names the base in UTF-8, and its size is asked through the held folder
// by that name, as the listing of a mailbox for its progress line asks it.
TEST(HeldFolder, ListsAndSizesNamesOutsideTheCodePage) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
  const std::wstring dir =
      std::wstring(temp) + L"kvfix-held-" + std::to_wstring(GetCurrentProcessId()) + L"-\u65E5\u672C";
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  const std::wstring wideName = L"\u0420\u0430\u0431\u043E\u0442\u0430\u65E5.kvb";
  const std::wstring file = dir + L"\\" + wideName;
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(handle, "12345", 5, &written, nullptr));
  CloseHandle(handle);

  std::string dirText;
  std::string name;
  ASSERT_EQ(Utf8FromWide(dir.c_str(), &dirText), 0);
  ASSERT_EQ(Utf8FromWide(wideName.c_str(), &name), 0);
  Folder* folder = OpenFolder(dirText.c_str());
  ASSERT_NE(folder, nullptr) << dirText;
  std::vector<std::pair<std::string, EntryKind>> listed;
  EXPECT_EQ(ReadWholeListing(folder, TakeListed, &listed), 0);
  std::erase_if(listed, [](const auto& entry) { return entry.first == "." || entry.first == ".."; });
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, EntryKind>>{{name, EntryKind::kFile}}));
  EXPECT_EQ(FileSizeIn(folder, name.c_str()), 5);
  EXPECT_EQ(FileSizeIn(folder, "absent.kvb"), -1);
  CloseFolder(folder);

  EXPECT_TRUE(DeleteFileW(file.c_str()));
  EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
}

}  // namespace
