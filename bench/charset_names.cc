// Writes a base for the benchmark of many character-set names: mails of
// one encoded attachment value each, whose words name the character sets
// of a fixed list in turn (the first N of them), every one a set that
// holds the benchmark's directory "D:\Café\Attach".
//
//   kvbench_charsets OUT VALUES NAMES
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/kvgen/gen_internal.h"

namespace {

// Fifty names that iconv knows, each a set that holds "é".
const char* const kNames[] = {
    "UTF-8",        "UTF8",        "ISO-8859-1",   "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-9",
    "ISO-8859-10",  "ISO-8859-13", "ISO-8859-14",  "ISO-8859-15",  "ISO-8859-16",  "LATIN1",       "LATIN2",
    "LATIN3",       "LATIN4",      "LATIN5",       "LATIN6",       "LATIN7",       "LATIN8",       "LATIN9",
    "LATIN10",      "L1",          "L2",           "CP1250",       "CP1252",       "CP1254",       "CP1256",
    "CP1257",       "CP1258",      "WINDOWS-1250", "WINDOWS-1252", "WINDOWS-1254", "WINDOWS-1256", "WINDOWS-1257",
    "WINDOWS-1258", "CP437",       "CP850",        "CP858",        "CP860",        "CP861",        "CP863",
    "CP865",        "IBM437",      "IBM850",       "IBM860",       "IBM861",       "IBM863",       "IBM865",
    "MACINTOSH",
};
constexpr unsigned long kNameCount = sizeof kNames / sizeof kNames[0];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kvbench_charsets OUT VALUES NAMES\n");
    return 2;
  }
  const unsigned long values = std::strtoul(argv[2], nullptr, 10);
  const unsigned long names = std::strtoul(argv[3], nullptr, 10);
  if (names == 0 || names > kNameCount) {
    std::fprintf(stderr, "kvbench_charsets: NAMES must be 1 to %lu\n", kNameCount);
    return 2;
  }
  BaseWriter writer;
  if (!OpenBaseWriter(&writer, argv[1], 512)) {
    std::fprintf(stderr, "kvbench_charsets: cannot write %s\n", argv[1]);
    return 1;
  }
  std::string text;
  for (unsigned long i = 0; i < values; ++i) {
    text = "Subject: many character sets\r\nX-Content-File: ";
    AppendEncodedWord(&text, "C:\\Old\\Attach\\report" + std::to_string(i) + ".pdf", kNames[i % names]);
    text += "\r\n\r\nSee attached.\r\n";
    MailFields fields;
    fields.id = static_cast<std::uint16_t>(i);
    WriteMail(&writer, text, fields);
  }
  if (!CloseBaseWriter(&writer)) {
    std::fprintf(stderr, "kvbench_charsets: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
