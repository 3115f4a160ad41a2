// Deterministic builders of sample message bases and mailboxes for the demo,
// the tests and the benchmarks. The same arguments give the same bytes on
// every platform: all choices come from one small PRNG seeded by the caller.
#ifndef KVFIX_TOOLS_KVGEN_GEN_H_
#define KVFIX_TOOLS_KVGEN_GEN_H_

#include <cstdint>
#include <string>

// Which mails of a generated base carry "X-Content-File: " headers.
enum class AttachMix {
  kRealistic,   // about one mail in five, with one to three headers
  kRewriteAll,  // every mail, with one to three headers
  kNone,        // no mail
};

// The single-mail bases that stress the header search.
enum class AdversarialKind {
  kNoCrlf,        // headers ended by bare line feeds, no "\r\n" anywhere
  kNoBackslash,   // many plain values without a backslash, each ended by "\r\n"
  kEncodedWords,  // thousands of encoded-word values
  kOneValue,      // no "\r\n" and no backslash: one value to the end of the text,
                  // holding header after header apart by bare line feeds
  kOrdinary,      // an ordinary mail of that size with a couple of headers
};

struct BaseShape {
  std::uint64_t seed = 1;
  std::uint64_t mails = 100;  // number of mails, used when bytes is 0
  std::uint64_t bytes = 0;    // when not 0: add mails until the file has this size
  AttachMix mix = AttachMix::kRealistic;
  std::uint32_t minText = 1024;
  std::uint32_t maxText = 20 * 1024;
  std::uint32_t bigMail = 0;  // when not 0: one more mail of this text size in the middle
};

struct MailboxShape {
  std::uint64_t seed = 1;
  std::uint32_t folders = 6;  // folders below Inbox and Sent, each with a base
  std::uint32_t mails = 5;    // mails in every base
  std::uint32_t depth = 3;    // deepest folder level below Inbox or Sent (at least 1)
};

// What a generator wrote, or the path that it failed on.
struct GenReport {
  std::uint64_t bases = 0;
  std::uint64_t mails = 0;
  std::uint64_t bytes = 0;
  std::string failedPath;
};

// Each returns true on success; on failure report->failedPath names the file
// or directory that could not be written.
bool GenerateBase(const std::string& path, const BaseShape& shape, GenReport* report);
bool GenerateEdgeBase(const std::string& path, GenReport* report);
bool GenerateAdversarialBase(const std::string& path, AdversarialKind kind, std::uint32_t mailBytes, GenReport* report);
bool GenerateMailbox(const std::string& dir, const MailboxShape& shape, GenReport* report);
bool GenerateDemoMailbox(const std::string& dir, GenReport* report);

#endif  // KVFIX_TOOLS_KVGEN_GEN_H_
