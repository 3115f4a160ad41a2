// Builders of message base bytes for tests, the generator and benchmarks.
#ifndef KVFIX_TESTS_SUPPORT_FIXTURE_H_
#define KVFIX_TESTS_SUPPORT_FIXTURE_H_

#include <cstddef>
#include <cstdint>
#include <string>

// The fields of a mail header that a test may want to set.
struct MailFields {
  std::uint32_t received = 0x5F000000u;
  std::uint16_t id = 1;
  unsigned char flags = 0;
  std::uint32_t colorGroup = 0;
  std::int32_t priority = 0;
  bool fixCrc = true;           // store the CRC of the text (to its first NUL)
  std::uint32_t crc = 0;        // used when fixCrc is false
  bool fixSize = true;          // store text.size()
  std::uint32_t size = 0;       // used when fixSize is false
  unsigned char opaque = 0xA5;  // fill of the bytes never interpreted
};

// Returns a base header block of headerSize bytes (at least 8), its opaque
// rest filled with a deterministic pattern.
std::string BaseHeaderBytes(std::int32_t headerSize);

// Returns the 48 header bytes for a mail with the given text.
std::string MailHeaderBytes(const std::string& text, const MailFields& fields = {});

// Returns header bytes followed by the text.
std::string MailBytes(const std::string& text, const MailFields& fields = {});

// Appends little-endian 32-bit value to out.
void AppendUInt32LE(std::string* out, std::uint32_t value);

// Returns the little-endian 32-bit value at bytes[at..at+3]; the caller makes
// sure the four bytes are there.
std::uint32_t UInt32LEAt(const std::string& bytes, std::size_t at);

// Overwrites bytes[at..at+3] with value, little-endian; the caller makes sure
// the four bytes are there.
void PutUInt32LEAt(std::string* bytes, std::size_t at, std::uint32_t value);

// Returns the encoded word "=?charset?B?...?=" of bytes.
std::string EncodedWord(const std::string& charset, const std::string& bytes);

// Writes bytes to path; returns true on success.
bool WriteFileBytes(const std::string& path, const std::string& bytes);

// Returns the bytes of path, or an empty text when it cannot be read.
std::string ReadFileBytes(const std::string& path);

#endif  // KVFIX_TESTS_SUPPORT_FIXTURE_H_
