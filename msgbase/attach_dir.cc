#include "msgbase/attach_dir.h"

#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "msgbase/talk.h"
#include "platform/alloc.h"

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void FailNoMemory(BaseTalk* talk, const char* charset, std::size_t length) {
  BaseNote note{.kind = BaseNoteKind::kNoMemoryForCharset};
  note.charset = {charset, length};
  LeaveFailure(talk, note);
}

// Asks the converter for the name (as the word spells it) and remembers
// its answer under dir->key. Returns the answer, or null after the failure
// of an allocation.
const RememberedCharset* Convert(AttachDir* dir, const char* name, std::size_t length, BaseTalk* talk) {
  HeapPtr<char> copy(static_cast<char*>(AllocBytes(length + 1)));
  if (!copy) {
    FailNoMemory(talk, name, length);
    return nullptr;
  }
  std::memcpy(copy.get(), name, length);
  copy.get()[length] = '\0';
  HeapPtr<char> bytes;
  std::size_t bytesLength = 0;
  DirConversion answer = dir->convert(dir->context, copy.get(), &bytes, &bytesLength);
  if (answer == DirConversion::kNoMemory) {
    FailNoMemory(talk, name, length);
    return nullptr;
  }
  // The name part of a value is found and joined byte by byte after a NUL-
  // free directory; a set in which the directory holds a NUL (UTF-16 and
  // the like) cannot take it that way.
  if (answer == DirConversion::kConverted && std::memchr(bytes.get(), '\0', bytesLength) != nullptr) {
    answer = DirConversion::kCannotHold;
  }
  if (answer != DirConversion::kConverted) bytes.reset();
  RememberedCharset entry;
  entry.answer = answer;
  entry.bytes = std::move(bytes);
  entry.length = answer == DirConversion::kConverted ? bytesLength : 0;
  try {
    return &dir->remembered.emplace(dir->key, std::move(entry)).first->second;
  } catch (const std::bad_alloc&) {
    FailNoMemory(talk, name, length);
    return nullptr;
  }
}

// The length of a word's character-set name without its language (RFC
// 2231: "utf-8*ru").
std::size_t NameLength(const char* charset, std::size_t length) {
  const void* star = std::memchr(charset, '*', length);
  return star != nullptr ? static_cast<std::size_t>(static_cast<const char*>(star) - charset) : length;
}

// Puts the name in small letters into dir->key. Returns false when no
// memory was had for it.
bool SetKey(AttachDir* dir, const char* name, std::size_t length) {
  try {
    dir->key.resize(length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) dir->key[i] = AsciiLower(name[i]);
  return true;
}

// True when dir->key is the name, in small letters.
bool IsKey(const AttachDir& dir, const char* name, std::size_t length) {
  if (dir.key.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (dir.key[i] != AsciiLower(name[i])) return false;
  }
  return true;
}

}  // namespace

void SetPlainAttachDir(AttachDir* dir, const char* text) {
  dir->plain = text;
  dir->plainLength = std::strlen(text);
  dir->convert = nullptr;
  dir->context = nullptr;
}

DirLookup AttachDirInCharset(AttachDir* dir, const char* charset, std::size_t charsetLength, const char** bytes,
                             std::size_t* length, BaseTalk* talk) {
  *bytes = dir->plain;
  *length = dir->plainLength;
  const std::size_t nameLength = NameLength(charset, charsetLength);
  if (dir->convert == nullptr || nameLength == 0) return DirLookup::kBytes;
  // Values in a row mostly name one set: the last answer is tried first.
  const RememberedCharset* entry = dir->last != nullptr && IsKey(*dir, charset, nameLength) ? dir->last : nullptr;
  if (entry == nullptr) {
    dir->last = nullptr;
    if (!SetKey(dir, charset, nameLength)) {
      FailNoMemory(talk, charset, nameLength);
      return DirLookup::kNoMemory;
    }
    const auto known = dir->remembered.find(std::string_view(dir->key));
    entry = known != dir->remembered.end() ? &known->second : Convert(dir, charset, nameLength, talk);
    if (entry == nullptr) return DirLookup::kNoMemory;
    dir->last = entry;
  }
  if (entry->answer != DirConversion::kConverted) return DirLookup::kCannotHold;
  *bytes = entry->bytes.get();
  *length = entry->length;
  return DirLookup::kBytes;
}
