// kvgen: writes sample message bases and mailboxes. Same arguments, same
// bytes. Prints one summary line on success; usage errors exit with 2,
// write failures with 1.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "codec/base64.h"
#include "tests/support/fixture.h"
#include "tools/kvgen/gen.h"

namespace {

const char kUsage[] =
    "usage: kvgen base OUT [--seed S] [--mails N | --bytes TOTAL] [--mix realistic|rewrite-all|none]\n"
    "                      [--min-text B] [--max-text B] [--big-mail BYTES]\n"
    "       kvgen edge OUT\n"
    "       kvgen adversarial OUT --kind no-crlf|no-backslash|encoded-words|one-value|ordinary [--mail-bytes B]\n"
    "       kvgen mailbox DIR [--seed S] [--folders N] [--mails N] [--depth D]\n"
    "       kvgen demo DIR\n"
    "       kvgen show BASE        (prints the attachment header values of every mail)\n"
    "Sizes and counts take an optional K, M or G suffix (times 1024, 1024^2, 1024^3).\n";

// Returns 2 so that callers can write "return UsageError(...)". The two strings are joined without
// a separator, so a caller that needs a blank puts it into one of them, as in "unknown command ".
int UsageError(const char* what, const char* detail) {
  std::fprintf(stderr, "kvgen: %s%s\n%s", what, detail, kUsage);
  return 2;
}

// Parses digits with an optional K, M or G suffix; false on anything else or overflow.
bool ParseCount(const char* text, std::uint64_t* out) {
  // At least one digit must come first, so empty text, a sign, a leading blank or a bare "K" is
  // refused. *out is written only on success.
  std::uint64_t value = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. The 64-bit
    // maximum ends in ...1615: with value 1844674407370955161 a digit 5 still passes, while a
    // digit 6 lowers the bound to ...5160 and fails.
    if (value > (~0ull - digit) / 10) return false;
    value = value * 10 + digit;
  }
  int shift = 0;
  if (*p == 'k' || *p == 'K') shift = 10;
  if (*p == 'm' || *p == 'M') shift = 20;
  if (*p == 'g' || *p == 'G') shift = 30;
  if (shift != 0) ++p;
  // Only one suffix letter has been skipped, so "4KB" stops at the B and "10x" at the x.
  if (*p != '\0') return false;
  // Keeps the shift from dropping high bits: with G the largest accepted number is 17179869183,
  // which is 2^34 - 1.
  if (shift != 0 && value > (~0ull >> shift)) return false;
  *out = value << shift;
  return true;
}

struct Options {
  // Keyed by option name without the leading "--"; values stay raw text until a Run function
  // interprets them.
  std::map<std::string, std::string> values;
  const char* badName = nullptr;  // unknown or repeated option, or one without value
  const char* problem = nullptr;
};

// Reads "--name value" pairs from argv[first] on; allowed is a blank-separated list of names.
Options ReadOptions(int argc, char** argv, int first, const char* allowed) {
  Options options;
  // The blanks around the list and the name make whole words match, so "--mail" is not found
  // inside "mails".
  std::string list = std::string(" ") + allowed + " ";
  for (int i = first; i < argc; i += 2) {
    const char* name = argv[i];
    if (std::strncmp(name, "--", 2) != 0 || list.find(std::string(" ") + (name + 2) + " ") == std::string::npos) {
      options.badName = name;
      options.problem = "unknown option ";
      return options;
    }
    // The next argument is taken as the value whatever it looks like: "--seed --mails" stores
    // "--mails" as the seed, which TakeCount later refuses as a number.
    if (i + 1 >= argc) {
      options.badName = name;
      options.problem = "missing value for ";
      return options;
    }
    // emplace does not overwrite an existing key; its false result is what reveals a repeated
    // option.
    if (!options.values.emplace(name + 2, argv[i + 1]).second) {
      options.badName = name;
      options.problem = "repeated option ";
      return options;
    }
  }
  return options;
}

// Takes a numeric option; false (after the usage lines) when it is malformed or above limit.
bool TakeCount(const Options& options, const char* name, std::uint64_t limit, std::uint64_t* out, int* status) {
  // An absent option counts as success and leaves *out alone, so the caller's preset default
  // survives. *status is set only when false is returned.
  auto it = options.values.find(name);
  if (it == options.values.end()) return true;
  std::uint64_t value = 0;
  if (!ParseCount(it->second.c_str(), &value) || value > limit) {
    *status = UsageError("bad number for --", (std::string(name) + ": " + it->second).c_str());
    return false;
  }
  *out = value;
  return true;
}

// Turns the generator's result into the exit status. The report must already be filled: failedPath
// is read on failure, the counts on success.
int ReportBase(bool ok, const std::string& out, const GenReport& report) {
  if (!ok) {
    std::fprintf(stderr, "kvgen: cannot write %s\n", report.failedPath.c_str());
    return 1;
  }
  std::printf("kvgen: wrote %s (%llu mail%s, %llu bytes)\n", out.c_str(), static_cast<unsigned long long>(report.mails),
              report.mails == 1 ? "" : "s", static_cast<unsigned long long>(report.bytes));
  return 0;
}

int ReportMailbox(bool ok, const std::string& dir, const GenReport& report) {
  if (!ok) {
    std::fprintf(stderr, "kvgen: cannot write %s\n", report.failedPath.c_str());
    return 1;
  }
  std::printf("kvgen: wrote %s (%llu bases, %llu mails, %llu bytes)\n", dir.c_str(),
              static_cast<unsigned long long>(report.bases), static_cast<unsigned long long>(report.mails),
              static_cast<unsigned long long>(report.bytes));
  return 0;
}

// Limit for options that end up in 32-bit fields; it makes the later narrowing casts lossless.
// "4G" is 4294967296, one too many, while "4095M" passes.
constexpr std::uint64_t kU32 = 0xFFFFFFFFull;

int RunBase(const std::string& out, const Options& options) {
  BaseShape shape;
  int status = 0;
  // TakeCount writes 64-bit values, so the 32-bit settings go through wide copies that start from
  // the shape's defaults and are narrowed after the checks.
  std::uint64_t minText = shape.minText, maxText = shape.maxText, bigMail = 0;
  // The || chain stops at the first bad option, so just one error and one usage text are printed.
  if (!TakeCount(options, "seed", ~0ull, &shape.seed, &status) ||
      !TakeCount(options, "mails", ~0ull, &shape.mails, &status) ||
      !TakeCount(options, "bytes", ~0ull, &shape.bytes, &status) ||
      !TakeCount(options, "min-text", kU32, &minText, &status) ||
      !TakeCount(options, "max-text", kU32, &maxText, &status) ||
      !TakeCount(options, "big-mail", kU32, &bigMail, &status)) {
    return status;
  }
  // Looks at whether the options were given, not at their values, so "--mails 0 --bytes 5" is a
  // conflict too.
  if (options.values.count("mails") != 0 && options.values.count("bytes") != 0) {
    return UsageError("--mails and --bytes exclude each other", "");
  }
  if (options.values.count("bytes") != 0 && shape.bytes == 0) return UsageError("--bytes must not be 0", "");
  // Compares the effective values, so a lone --min-text above the default maximum is refused as
  // well.
  if (minText > maxText) return UsageError("--min-text is above --max-text", "");
  auto mix = options.values.find("mix");
  if (mix != options.values.end()) {
    if (mix->second == "realistic") {
      shape.mix = AttachMix::kRealistic;
    } else if (mix->second == "rewrite-all") {
      shape.mix = AttachMix::kRewriteAll;
    } else if (mix->second == "none") {
      shape.mix = AttachMix::kNone;
    } else {
      return UsageError("unknown --mix ", mix->second.c_str());
    }
  }
  shape.minText = static_cast<std::uint32_t>(minText);
  shape.maxText = static_cast<std::uint32_t>(maxText);
  shape.bigMail = static_cast<std::uint32_t>(bigMail);
  GenReport report;
  bool ok = GenerateBase(out, shape, &report);
  return ReportBase(ok, out, report);
}

int RunAdversarial(const std::string& out, const Options& options) {
  auto kindText = options.values.find("kind");
  if (kindText == options.values.end()) return UsageError("adversarial needs --kind", "");
  // Has no initial value: each branch below either assigns it or returns.
  AdversarialKind kind;
  if (kindText->second == "no-crlf") {
    kind = AdversarialKind::kNoCrlf;
  } else if (kindText->second == "no-backslash") {
    kind = AdversarialKind::kNoBackslash;
  } else if (kindText->second == "encoded-words") {
    kind = AdversarialKind::kEncodedWords;
  } else if (kindText->second == "one-value") {
    kind = AdversarialKind::kOneValue;
  } else if (kindText->second == "ordinary") {
    kind = AdversarialKind::kOrdinary;
  } else {
    return UsageError("unknown --kind ", kindText->second.c_str());
  }
  // The default is 1048576 bytes, the same as "--mail-bytes 1M".
  std::uint64_t mailBytes = 1u << 20;
  int status = 0;
  if (!TakeCount(options, "mail-bytes", kU32, &mailBytes, &status)) return status;
  GenReport report;
  bool ok = GenerateAdversarialBase(out, kind, static_cast<std::uint32_t>(mailBytes), &report);
  return ReportBase(ok, out, report);
}

int RunMailbox(const std::string& dir, const Options& options) {
  MailboxShape shape;
  std::uint64_t folders = shape.folders, mails = shape.mails, depth = shape.depth;
  int status = 0;
  if (!TakeCount(options, "seed", ~0ull, &shape.seed, &status) ||
      !TakeCount(options, "folders", kU32, &folders, &status) || !TakeCount(options, "mails", kU32, &mails, &status) ||
      !TakeCount(options, "depth", kU32, &depth, &status)) {
    return status;
  }
  if (depth == 0) return UsageError("--depth must be at least 1", "");
  shape.folders = static_cast<std::uint32_t>(folders);
  shape.mails = static_cast<std::uint32_t>(mails);
  shape.depth = static_cast<std::uint32_t>(depth);
  GenReport report;
  bool ok = GenerateMailbox(dir, shape, &report);
  return ReportMailbox(ok, dir, report);
}

// Prints every "X-Content-File: " value of every mail of a base, with the
// decoded path of an encoded word beside it.
int ShowBase(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  // The offset of the first mail is read from bytes 4 to 7, so anything shorter cannot be walked.
  if (bytes.size() < 8) {
    std::fprintf(stderr, "kvgen: cannot read %s as a base\n", path.c_str());
    return 1;
  }
  std::printf("%s:\n", path.c_str());
  const std::string header = "X-Content-File: ";
  std::size_t at = UInt32LEAt(bytes, 4);
  // Each mail is a 48-byte header, with the text size at offset 36, followed by the text. A mail
  // at 100 with size 50 has its text at 148 and the next mail at 198. The condition keeps the size
  // field inside the buffer.
  for (int mail = 1; at + 48 <= bytes.size(); ++mail) {
    const std::size_t size = UInt32LEAt(bytes, at + 36);
    // A mail that claims more text than remains ends the listing; the mails before it stay printed
    // and the status is still 0.
    if (at + 48 + size > bytes.size()) break;
    const std::string text = bytes.substr(at + 48, size);
    for (std::size_t p = text.find(header); p != std::string::npos; p = text.find(header, p + 1)) {
      std::size_t begin = p + header.size();
      // Without a closing line break find gives npos; the resulting huge length is cut by substr
      // to the end of the text.
      std::string value = text.substr(begin, text.find("\r\n", begin) - begin);
      std::printf("  mail %d: %s", mail, value.c_str());
      std::size_t b = value.find("?B?");
      // Searching from b + 3 keeps the last "?" of the marker from pairing with a following "=".
      // In "=?utf-8?B?YWJj?=" b is 7 and e is 14, which leaves the 4 characters "YWJj", decoded to
      // "abc".
      std::size_t e = b == std::string::npos ? b : value.find("?=", b + 3);
      if (value.find("=?") != std::string::npos && e != std::string::npos) {
        std::string base64 = value.substr(b + 3, e - b - 3);
        // Base64 yields at most 3 bytes per 4 characters, so this buffer is large enough; n then
        // gives the part to print.
        std::string decoded(base64.size() + 1, '\0');
        std::int64_t n = Base64Decode(base64.c_str(), reinterpret_cast<unsigned char*>(decoded.data()),
                                      static_cast<std::uint32_t>(base64.size()));
        if (n > 0) std::printf("   (%s)", decoded.substr(0, static_cast<std::size_t>(n)).c_str());
      }
      std::printf("\n");
    }
    at += 48 + size;
  }
  return 0;
}

}  // namespace

// Checks the command and its options before anything is generated, then hands over to the matching
// Run or Generate function and returns its status. "show" takes no options and leaves early.
int main(int argc, char** argv) {
  if (argc < 3) return UsageError("missing command or output path", "");
  std::string command = argv[1];
  std::string out = argv[2];
  if (command == "show" && argc == 3) return ShowBase(out);
  // nullptr marks an unknown command, while an empty string marks a known one that has no named
  // options.
  const char* allowed = nullptr;
  if (command == "base") allowed = "seed mails bytes mix min-text max-text big-mail";
  if (command == "edge" || command == "demo") allowed = "";
  if (command == "adversarial") allowed = "kind mail-bytes";
  if (command == "mailbox") allowed = "seed folders mails depth";
  if (allowed == nullptr) return UsageError("unknown command ", command.c_str());
  Options options = ReadOptions(argc, argv, 3, allowed);
  if (options.badName != nullptr) return UsageError(options.problem, options.badName);

  GenReport report;
  if (command == "base") return RunBase(out, options);
  if (command == "adversarial") return RunAdversarial(out, options);
  if (command == "mailbox") return RunMailbox(out, options);
  // The report is passed by reference and the generator call is an argument, so it has finished
  // filling the report before ReportBase reads it.
  if (command == "edge") return ReportBase(GenerateEdgeBase(out, &report), out, report);
  // Only "demo" can get here. A new command needs both an allowed list above and its own branch,
  // or it would run as demo.
  return ReportMailbox(GenerateDemoMailbox(out, &report), out, report);
}
