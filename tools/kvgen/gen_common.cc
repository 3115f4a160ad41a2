/*
 * Supplies the seeded random numbers, filler prose, Base64 encoded words and buffered file output
 * that the generators build on. Each draw advances the caller's Rng, so adding, dropping or
 * reordering draws changes everything generated after them. A BaseWriter is opened, fed with
 * WriteMail and then closed. A failed write is only remembered along the way and comes back as the
 * result of CloseBaseWriter.
 */
#include <cstring>

#include "codec/base64.h"
#include "tools/kvgen/gen_internal.h"

Rng MakeRng(std::uint64_t seed, std::uint64_t stream) {
  Rng rng;
  // Different stream numbers give one seed separate sequences, so a new consumer can take its own
  // stream without disturbing the others.
  rng.state = seed ^ (stream * 0xD1B54A32D192ED03ull);
  NextU64(&rng);
  return rng;
}

std::uint64_t NextU64(Rng* rng) {
  std::uint64_t z = (rng->state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Scales the upper 32 bits of a draw instead of taking a remainder: an upper half of 0x80000000
// with bound 5 gives 2. The product of two 32-bit values fits in 64 bits. A bound of 0 still uses
// up a draw.
std::uint32_t Below(Rng* rng, std::uint32_t bound) {
  return static_cast<std::uint32_t>(((NextU64(rng) >> 32) * bound) >> 32);
}

bool Chance(Rng* rng, std::uint32_t num, std::uint32_t den) { return Below(rng, den) < num; }

std::uint32_t Between(Rng* rng, std::uint32_t low, std::uint32_t high) {
  // Computed in 64 bits because the full range 0 to 0xFFFFFFFF has a span of 2^32, which Below
  // can't take; that case uses a raw draw. low must not exceed high.
  std::uint64_t span = static_cast<std::uint64_t>(high) - low + 1;
  if (span > 0xFFFFFFFFull) return static_cast<std::uint32_t>(NextU64(rng));
  return low + Below(rng, static_cast<std::uint32_t>(span));
}

namespace {

const char* const kWords[] = {
    "the",      "meeting",  "report", "draft",   "we",       "will",    "send",     "you",    "a",        "copy",
    "of",       "budget",   "next",   "week",    "please",   "find",    "attached", "notes",  "from",     "our",
    "call",     "and",      "let",    "me",      "know",     "if",      "anything", "is",     "missing",  "thanks",
    "for",      "quick",    "reply",  "invoice", "was",      "paid",    "on",       "Monday", "office",   "closed",
    "during",   "holidays", "travel", "plans",   "changed",  "again",   "photos",   "trip",   "look",     "great",
    "contract", "signed",   "by",     "both",    "parties",  "order",   "shipped",  "today",  "tracking", "number",
    "follows",  "later",    "server", "backup",  "finished", "without", "errors",   "new",    "schedule", "starts",
    "in",       "March",    "garden", "club",    "minutes",  "agenda",  "items",    "review", "figures",  "quarter",
};
constexpr std::uint32_t kWordCount = sizeof kWords / sizeof kWords[0];

}  // namespace

TextPool MakeTextPool(std::uint64_t seed) {
  TextPool pool;
  Rng rng = MakeRng(seed, 0x7E47);
  constexpr std::size_t kPoolSize = 192 * 1024;
  // The last line starts below kPoolSize and adds at most 87 bytes: 83 of text, its line end and
  // one blank line. The reserve therefore covers the whole build.
  pool.text.reserve(kPoolSize + 128);
  std::uint32_t sentenceLeft = 0;  // words until the sentence ends
  while (pool.text.size() < kPoolSize) {
    pool.lineStarts.push_back(static_cast<std::uint32_t>(pool.text.size()));
    std::size_t lineStart = pool.text.size();
    std::uint32_t width = Between(&rng, 40, 74);
    while (pool.text.size() - lineStart < width) {
      if (pool.text.size() > lineStart) pool.text.push_back(' ');
      std::size_t at = pool.text.size();
      pool.text.append(kWords[Below(&rng, kWordCount)]);
      // Zero means the word just appended opens a sentence. The drawn length counts this word too,
      // and sentences run on across line ends.
      if (sentenceLeft == 0) {
        sentenceLeft = Between(&rng, 4, 12);
        if (pool.text[at] >= 'a' && pool.text[at] <= 'z') pool.text[at] = static_cast<char>(pool.text[at] - 32);
      }
      if (--sentenceLeft == 0) pool.text.push_back('.');
    }
    pool.text.append("\r\n");
    if (sentenceLeft == 0 && Chance(&rng, 1, 4)) {  // a paragraph ends
      // The blank line gets its own entry, so filler may begin with an empty line.
      pool.lineStarts.push_back(static_cast<std::uint32_t>(pool.text.size()));
      pool.text.append("\r\n");
    }
  }
  return pool;
}

// Copies from a random line start and wraps to the beginning of the pool as often as needed. The
// pool must hold text, or the loop would never advance. A length of 0 appends nothing but still
// draws once.
void AppendFiller(std::string* out, const TextPool& pool, Rng* rng, std::uint64_t length) {
  std::size_t pos = pool.lineStarts[Below(rng, static_cast<std::uint32_t>(pool.lineStarts.size()))];
  while (length > 0) {
    std::size_t take = pool.text.size() - pos;
    if (take > length) take = static_cast<std::size_t>(length);
    out->append(pool.text, pos, take);
    length -= take;
    pos = 0;
  }
}

std::string Base64Text(const std::string& data) {
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  // Four characters for each started group of three bytes, plus a NUL: 4 bytes of data need 8 + 1
  // = 9.
  std::uint32_t capacity = (length + 2) / 3 * 4 + 1;
  std::string out(capacity, '\0');
  Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), length, out.data(), capacity);
  out.resize(std::strlen(out.c_str()));
  return out;
}

void AppendEncodedWord(std::string* out, const std::string& path, const char* charset) {
  out->append("=?");
  out->append(charset);
  out->append("?B?");
  out->append(Base64Text(path));
  out->append("?=");
}

namespace {

constexpr std::size_t kFlushAt = 8u << 20;

void Flush(BaseWriter* writer) {
  if (writer->buffer.empty()) return;
  // After a failure the buffer is still emptied, so later mails are dropped instead of piling up
  // in memory.
  if (!writer->failed &&
      std::fwrite(writer->buffer.data(), 1, writer->buffer.size(), writer->file) != writer->buffer.size()) {
    writer->failed = true;
  }
  writer->buffer.clear();
}

}  // namespace

// Leaves failed and mails as they are, so it expects a fresh BaseWriter.
bool OpenBaseWriter(BaseWriter* writer, const std::string& path, std::int32_t headerSize) {
  writer->file = std::fopen(path.c_str(), "wb");
  if (writer->file == nullptr) return false;
  writer->buffer.clear();
  writer->buffer.reserve(kFlushAt + 64 * 1024);
  writer->buffer.append(BaseHeaderBytes(headerSize));
  writer->bytes = writer->buffer.size();
  return true;
}

void WriteMail(BaseWriter* writer, const std::string& text, const MailFields& fields) {
  writer->buffer.append(MailHeaderBytes(text, fields));
  if (text.size() >= kFlushAt) {
    // The buffered mail header must reach the file before the large text that bypasses the buffer.
    Flush(writer);
    if (!writer->failed && std::fwrite(text.data(), 1, text.size(), writer->file) != text.size()) writer->failed = true;
  } else {
    writer->buffer.append(text);
    if (writer->buffer.size() >= kFlushAt) Flush(writer);
  }
  writer->bytes += 48 + text.size();
  writer->mails += 1;
}

bool CloseBaseWriter(BaseWriter* writer) {
  Flush(writer);
  bool ok = !writer->failed;
  // stdio may hold back data until the close, so a write error can first show up here.
  if (std::fclose(writer->file) != 0) ok = false;
  writer->file = nullptr;
  return ok;
}
