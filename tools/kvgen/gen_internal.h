// Building blocks shared by the generators: the PRNG, the filler text, the
// mail text builder and the streaming base writer.
#ifndef KVFIX_TOOLS_KVGEN_GEN_INTERNAL_H_
#define KVFIX_TOOLS_KVGEN_GEN_INTERNAL_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tools/kvgen/gen.h"

// splitmix64: tiny, fast and the same on every platform.
struct Rng {
  std::uint64_t state = 0;
};

Rng MakeRng(std::uint64_t seed, std::uint64_t stream);
std::uint64_t NextU64(Rng* rng);
// Returns a number from 0 to bound - 1 (0 when bound is 0).
std::uint32_t Below(Rng* rng, std::uint32_t bound);
// True with probability num / den.
bool Chance(Rng* rng, std::uint32_t num, std::uint32_t den);
// Returns a number from low to high, both included.
std::uint32_t Between(Rng* rng, std::uint32_t low, std::uint32_t high);

// Prose lines ended by "\r\n", built once and sliced for mail bodies.
struct TextPool {
  std::string text;
  std::vector<std::uint32_t> lineStarts;
};

TextPool MakeTextPool(std::uint64_t seed);
// Appends exactly length bytes of prose, starting at a random line.
void AppendFiller(std::string* out, const TextPool& pool, Rng* rng, std::uint64_t length);

// The owner of a mailbox and the people who write to it.
struct Person {
  const char* name;
  const char* address;
  const char* windowsUser;  // the account name in the owner's old paths
};
const Person& PickPerson(Rng* rng);

// Appends an old Windows attachment path: one of the usual attachment
// directories and a file name. utf8Names allows names beyond ASCII.
void AppendOldPath(std::string* out, Rng* rng, const Person& owner, bool utf8Names);
// Appends "=?utf-8?B?" + the Base64 text of path + "?=".
void AppendEncodedWord(std::string* out, const std::string& path, const char* charset = "utf-8");
// Returns the Base64 text of data.
std::string Base64Text(const std::string& data);

// Attachment file names used in mails; the first few are also stored in the
// Attach folders of generated mailboxes.
extern const char* const kAttachNames[];
extern const int kAttachNameCount;

// What one realistic mail looks like.
struct MailPlan {
  const Person* owner = nullptr;
  bool sent = false;           // written by the owner (Sent) or to the owner (Inbox)
  int plainHeaders = 0;        // "X-Content-File: " headers with plain paths
  int encodedHeaders = 0;      // and with encoded words
  std::uint64_t textSize = 0;  // wanted text length; headers win when they need more
  std::uint32_t received = 0;  // seconds since 1970, also used for the Date line
  std::uint16_t id = 1;
};

// Replaces *out with a mail text: header lines, the attachment headers, an
// empty line and a body of filler, exactly plan.textSize bytes long unless
// the header lines alone are longer.
void BuildMailText(std::string* out, const MailPlan& plan, const TextPool& pool, Rng* rng);

// Random but plausible header fields for a mail: flags, colour group,
// priority (some 5, some -4) and the opaque filler byte.
MailFields PlausibleFields(Rng* rng, std::uint16_t id, std::uint32_t received, bool hasAttachments);

// Streams a base to a file through one large buffer.
struct BaseWriter {
  std::FILE* file = nullptr;
  std::string buffer;
  std::uint64_t bytes = 0;
  std::uint64_t mails = 0;
  bool failed = false;
};

bool OpenBaseWriter(BaseWriter* writer, const std::string& path, std::int32_t headerSize);
// Appends a mail header (CRC of text up to its first NUL, its size) and text.
void WriteMail(BaseWriter* writer, const std::string& text, const MailFields& fields);
// Flushes and closes; true when every write succeeded.
bool CloseBaseWriter(BaseWriter* writer);

enum class FolderKind { kAny, kInbox, kSent };

// How the mails of a sample base are dressed.
struct SampleBaseStyle {
  const TextPool* pool = nullptr;
  const Person* owner = nullptr;  // null: picked from the seed
  FolderKind folder = FolderKind::kAny;
  bool demo = false;  // a fixed pattern of plain and encoded paths
};

// Writes one sample base as GenerateBase does, with the given style.
bool WriteSampleBase(const std::string& path, const BaseShape& shape, const SampleBaseStyle& style, GenReport* report);

#endif  // KVFIX_TOOLS_KVGEN_GEN_INTERNAL_H_
