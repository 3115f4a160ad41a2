/*
 * Builds base and mail bytes in memory, field by field in little-endian order, so the result
 * doesn't depend on the host's byte order. A mail is its 48-byte header followed by its text, and
 * whole bases are made by joining such strings. The file helpers move these bytes to and from disk
 * unchanged, in binary mode.
 */
#include "tests/support/fixture.h"

#include <cstdio>

#include "codec/base64.h"
#include "codec/crc32.h"
#include "msgbase/message_base.h"

void AppendUInt32LE(std::string* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

std::uint32_t UInt32LEAt(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Goes from the highest byte down; the cast keeps bytes of 0x80 and above from being
  // sign-extended into the value.
  for (std::size_t i = 4; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void PutUInt32LEAt(std::string* bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

std::string BaseHeaderBytes(std::int32_t headerSize) {
  std::string block(reinterpret_cast<const char*>(BaseSignature), 4);
  AppendUInt32LE(&block, static_cast<std::uint32_t>(headerSize));
  // For headerSize 32 this adds 24 bytes, the first 0x3B (8 * 7 + 3); below 8 it adds none.
  for (std::int32_t i = 8; i < headerSize; ++i) block.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
  return block;
}

std::string MailHeaderBytes(const std::string& text, const MailFields& f) {
  std::string h(reinterpret_cast<const char*>(MailSignature), 5);
  h.append(3, static_cast<char>(f.opaque));
  // The CRC stops at the text's first NUL, while the size below counts all bytes: "a\0b" gets the
  // CRC of "a" but size 3.
  AppendUInt32LE(&h, f.fixCrc ? Crc32String(CrcInitial, text.c_str()) : f.crc);
  AppendUInt32LE(&h, f.received);
  h.push_back(static_cast<char>(f.id & 0xFF));
  h.push_back(static_cast<char>(f.id >> 8));
  h.append(2, static_cast<char>(f.opaque));
  h.push_back(static_cast<char>(f.flags));
  h.append(7, static_cast<char>(f.opaque));
  AppendUInt32LE(&h, f.colorGroup);
  AppendUInt32LE(&h, static_cast<std::uint32_t>(f.priority));
  AppendUInt32LE(&h, f.fixSize ? static_cast<std::uint32_t>(text.size()) : f.size);
  h.append(8, static_cast<char>(f.opaque));
  return h;
}

std::string MailBytes(const std::string& text, const MailFields& fields) {
  return MailHeaderBytes(text, fields) + text;
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing comes first, so the file is closed even after a short write, and a failed flush counts
  // as failure.
  return std::fclose(f) == 0 && ok;
}

std::string ReadFileBytes(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

std::string EncodedWord(const std::string& charset, const std::string& bytes) {
  // Four characters per started group of three bytes, plus a NUL: 5 bytes need 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
               out.data(), static_cast<std::uint32_t>(out.size()));
  out.resize(std::char_traits<char>::length(out.c_str()));
  return "=?" + charset + "?B?" + out + "?=";
}
