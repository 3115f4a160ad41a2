#include "base/attach_dir.h"

#include <cstring>
#include <utility>

#include "platform/alloc.h"
#include "report/report.h"

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the NUL-terminated name equals the length bytes at spelled,
// with ASCII letters in either case.
bool SameName(const char* name, const char* spelled, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || AsciiLower(name[i]) != AsciiLower(spelled[i])) return false;
  }
  return name[length] == '\0';
}

// The slot that remembers the name, or null.
const RememberedCharset* Remembered(const AttachDir& dir, const char* name, std::size_t length) {
  for (const RememberedCharset& slot : dir.remembered) {
    if (slot.name && SameName(slot.name.get(), name, length)) return &slot;
  }
  return nullptr;
}

void ReportNoMemory(const char* charset, std::size_t length) {
  ReportOut("Can't alloc memory for the attachment directory in charset %.*s\n", static_cast<int>(length), charset);
}

// Asks the converter for the name and remembers its answer in the next
// slot. Returns the slot, or null after the line of a failed allocation.
const RememberedCharset* Convert(AttachDir* dir, const char* name, std::size_t length) {
  RememberedCharset& slot = dir->remembered[dir->conversions % kRememberedCharsets];
  slot = RememberedCharset{};
  HeapPtr<char> copy(static_cast<char*>(AllocBytes(length + 1)));
  if (!copy) {
    ReportNoMemory(name, length);
    return nullptr;
  }
  std::memcpy(copy.get(), name, length);
  copy.get()[length] = '\0';
  HeapPtr<char> bytes;
  std::size_t bytesLength = 0;
  DirConversion answer = dir->convert(dir->context, copy.get(), &bytes, &bytesLength);
  if (answer == DirConversion::kNoMemory) {
    ReportNoMemory(name, length);
    return nullptr;
  }
  // The name part of a value is found and joined byte by byte after a NUL-
  // free directory; a set in which the directory holds a NUL (UTF-16 and
  // the like) cannot take it that way.
  if (answer == DirConversion::kConverted && std::memchr(bytes.get(), '\0', bytesLength) != nullptr) {
    answer = DirConversion::kCannotHold;
  }
  if (answer != DirConversion::kConverted) bytes.reset();
  slot.name = std::move(copy);
  slot.answer = answer;
  slot.bytes = std::move(bytes);
  slot.length = answer == DirConversion::kConverted ? bytesLength : 0;
  ++dir->conversions;
  return &slot;
}

// The length of a word's character-set name without its language (RFC
// 2231: "utf-8*ru").
std::size_t NameLength(const char* charset, std::size_t length) {
  const void* star = std::memchr(charset, '*', length);
  return star != nullptr ? static_cast<std::size_t>(static_cast<const char*>(star) - charset) : length;
}

}  // namespace

void SetPlainAttachDir(AttachDir* dir, const char* text) {
  dir->plain = text;
  dir->plainLength = std::strlen(text);
  dir->convert = nullptr;
  dir->context = nullptr;
}

DirLookup AttachDirInCharset(AttachDir* dir, const char* charset, std::size_t charsetLength, const char** bytes,
                             std::size_t* length) {
  *bytes = dir->plain;
  *length = dir->plainLength;
  const std::size_t nameLength = NameLength(charset, charsetLength);
  if (dir->convert == nullptr || nameLength == 0) return DirLookup::kBytes;
  const RememberedCharset* slot = Remembered(*dir, charset, nameLength);
  if (slot == nullptr) slot = Convert(dir, charset, nameLength);
  if (slot == nullptr) return DirLookup::kNoMemory;
  switch (slot->answer) {
    case DirConversion::kConverted:
      *bytes = slot->bytes.get();
      *length = slot->length;
      return DirLookup::kBytes;
    case DirConversion::kCannotHold: return DirLookup::kCannotHold;
    default: return DirLookup::kBytes;
  }
}
