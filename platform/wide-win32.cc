#include "platform/wide-win32.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of bytes UTF-8 takes for a code point.
std::size_t Utf8Length(char32_t point) {
  if (point < 0x80) return 1;
  if (point < 0x800) return 2;
  if (point < 0x10000) return 3;
  return 4;
}

// Writes the UTF-8 bytes of a code point into bytes (room for four) and
// returns their number.
std::size_t EncodeUtf8(char32_t point, char* bytes) {
  const std::size_t n = Utf8Length(point);
  if (n == 1) {
    bytes[0] = static_cast<char>(point);
    return 1;
  }
  static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (std::size_t i = n - 1; i > 0; --i) {
    bytes[i] = static_cast<char>(0x80 | (point & 0x3F));
    point >>= 6;
  }
  bytes[0] = static_cast<char>(kLead[n] | point);
  return n;
}

// The code point of the UTF-16 units at wide[*i] (before length): a
// surrogate pair, or a lone surrogate as it stands. Moves *i past them.
char32_t NextPoint(const wchar_t* wide, std::size_t length, std::size_t* i) {
  char32_t point = static_cast<char16_t>(wide[(*i)++]);
  if (point >= 0xD800 && point <= 0xDBFF && *i < length) {
    const char32_t low = static_cast<char16_t>(wide[*i]);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
      ++*i;
    }
  }
  return point;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The absolute form of path (GetFullPathNameW: separators made '\\', "." and
// ".." parts resolved) in *full. Returns 0 or an error code.
int FullPathOf(const std::wstring& path, std::wstring* full) {
  DWORD size = MAX_PATH;
  for (;;) {
    full->resize(size);
    const DWORD length = GetFullPathNameW(path.c_str(), size, full->data(), nullptr);
    if (length == 0) return static_cast<int>(GetLastError());
    if (length < size) {
      full->resize(length);
      return 0;
    }
    size = length;  // the room needed, with the NUL
  }
}

}  // namespace

std::size_t DecodeUtf8(const char* text, const char* end, char32_t* point) {
  const auto lead = static_cast<unsigned char>(*text);
  if (lead < 0x80) {
    *point = lead;
    return 1;
  }
  std::size_t n;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - text) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(c)) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  if (Utf8Length(value) != n || value > 0x10FFFF) return 0;  // overlong or too large
  *point = value;
  return n;
}

void PutUtf16(char32_t point, wchar_t* wide, std::size_t* at) {
  if (point < 0x10000) {
    wide[(*at)++] = static_cast<wchar_t>(point);
    return;
  }
  point -= 0x10000;
  wide[(*at)++] = static_cast<wchar_t>(0xD800 + (point >> 10));
  wide[(*at)++] = static_cast<wchar_t>(0xDC00 + (point & 0x3FF));
}

bool IsStrictUtf8(const char* text, std::size_t length) {
  const char* end = text + length;
  while (text < end) {
    char32_t point;
    const std::size_t n = DecodeUtf8(text, end, &point);
    if (n == 0 || (point >= 0xD800 && point <= 0xDFFF)) return false;
    text += n;
  }
  return true;
}

int WideFromUtf8(const char* text, std::size_t length, std::wstring* wide) {
  try {
    wide->assign(length, L'\0');  // never more units than bytes
    std::size_t at = 0;
    const char* end = text + length;
    while (text < end) {
      char32_t point;
      const std::size_t n = DecodeUtf8(text, end, &point);
      if (n == 0) return ERROR_NO_UNICODE_TRANSLATION;
      PutUtf16(point, wide->data(), &at);
      text += n;
    }
    wide->resize(at);
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

int WideFromUtf8(const char* text, std::wstring* wide) { return WideFromUtf8(text, std::strlen(text), wide); }

std::size_t Utf8IntoBuffer(const wchar_t* wide, std::size_t length, char* text, std::size_t room) {
  std::size_t size = 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < length;) {
    char bytes[4];
    const std::size_t n = EncodeUtf8(NextPoint(wide, length, &i), bytes);  // a lone surrogate keeps its three bytes
    if (written == size && size + n < room) {
      std::memcpy(text + size, bytes, n);
      written += n;
    }
    size += n;
  }
  if (room > 0) text[written] = '\0';
  return size;
}

int Utf8FromWide(const wchar_t* wide, std::size_t length, std::string* text) {
  const std::size_t size = Utf8IntoBuffer(wide, length, nullptr, 0);
  try {
    text->resize(size);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Utf8IntoBuffer(wide, length, text->data(), size + 1);
  return 0;
}

int Utf8FromWide(const wchar_t* wide, std::string* text) { return Utf8FromWide(wide, std::wcslen(wide), text); }

int SystemPath(const char* path, std::wstring* wide) {
  int error = WideFromUtf8(path, wide);
  if (error != 0) return error;
  // Below this length every call takes the path as it stands (a folder's
  // path must leave room for an 8.3 name, and its listing for "\\*").
  constexpr std::size_t kShortPath = MAX_PATH - 14;
  if (wide->size() < kShortPath || StartsWith(*wide, L"\\\\?\\")) {
    return wide->size() < kMostSystemPathUnits ? 0 : ERROR_FILENAME_EXCED_RANGE;
  }
  try {
    std::wstring full;
    error = FullPathOf(*wide, &full);
    if (error != 0) return error;
    if (StartsWith(full, L"\\\\.\\") || StartsWith(full, L"\\\\?\\")) {
      *wide = std::move(full);  // a device path: taken as it is
    } else if (StartsWith(full, L"\\\\")) {
      *wide = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
      *wide = L"\\\\?\\" + full;
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return wide->size() < kMostSystemPathUnits ? 0 : ERROR_FILENAME_EXCED_RANGE;
}
