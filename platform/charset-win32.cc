// The character-set service on Windows: the command line arrives as UTF-8
// (taken from its UTF-16 form), plain values are written in the ANSI code
// page, and an encoded word's character set is looked up in a table of
// names and code pages.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/alloc.h"
#include "platform/charset-internal.h"
#include "platform/charset.h"
#include "platform/wide-win32.h"

namespace {

// The character-set names of mail and their code pages.
struct CharsetCodePage {
  const char* name;
  UINT codePage;
};

constexpr CharsetCodePage kCodePages[] = {
    {"utf-8", CP_UTF8},     {"utf8", CP_UTF8},       {"us-ascii", 20127},    {"ascii", 20127},
    {"windows-1250", 1250}, {"windows-1251", 1251},  {"windows-1252", 1252}, {"windows-1253", 1253},
    {"windows-1254", 1254}, {"windows-1255", 1255},  {"windows-1256", 1256}, {"windows-1257", 1257},
    {"windows-1258", 1258}, {"cp1250", 1250},        {"cp1251", 1251},       {"cp1252", 1252},
    {"cp1253", 1253},       {"cp1254", 1254},        {"cp1255", 1255},       {"cp1256", 1256},
    {"cp1257", 1257},       {"cp1258", 1258},        {"windows-874", 874},   {"cp874", 874},
    {"iso-8859-1", 28591},  {"iso-8859-2", 28592},   {"iso-8859-3", 28593},  {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},  {"iso-8859-6", 28596},   {"iso-8859-7", 28597},  {"iso-8859-8", 28598},
    {"iso-8859-9", 28599},  {"iso-8859-13", 28603},  {"iso-8859-15", 28605}, {"latin1", 28591},
    {"koi8-r", 20866},      {"koi8-u", 21866},       {"cp866", 866},         {"ibm866", 866},
    {"cp850", 850},         {"ibm850", 850},         {"cp437", 437},         {"ibm437", 437},
    {"shift_jis", 932},     {"windows-31j", 932},    {"gb2312", 936},        {"gbk", 936},
    {"big5", 950},          {"ks_c_5601-1987", 949},
};

// The code page of a character-set name, or 0 when the table has none.
UINT CodePageOf(const char* charset) {
  if (!IsPlainCharsetName(charset)) return 0;
  for (const CharsetCodePage& entry : kCodePages) {
    if (SameAsciiName(charset, entry.name)) return entry.codePage;
  }
  return 0;
}

// The UTF-16 form of length bytes of UTF-8; false when they are no UTF-8
// in the strict sense, which holds no surrogate (or no memory was had,
// *noMemory then true).
bool WideOf(const char* bytes, std::size_t length, std::wstring* wide, bool* noMemory) {
  *noMemory = false;
  if (!IsStrictUtf8(bytes, length)) return false;
  *noMemory = WideFromUtf8(bytes, length, wide) == ERROR_NOT_ENOUGH_MEMORY;
  return !*noMemory;
}

// True when the bytes of a conversion into codePage turn back into wide
// exactly: no character was replaced by the default one or by a look-alike.
bool TurnsBack(UINT codePage, const char* bytes, int length, const std::wstring& wide) {
  const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0);
  if (n <= 0 || static_cast<std::size_t>(n) != wide.size()) return false;
  std::wstring back;
  try {
    back.assign(static_cast<std::size_t>(n), L'\0');
  } catch (...) {
    return false;
  }
  return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, length, back.data(), n) == n && back == wide;
}

// The UTF-8 text in codePage, without best-fit characters; a text that
// needs the default character cannot be held.
CharsetResult ToCodePage(UINT codePage, const char* bytes, std::size_t length, HeapPtr<char>* out,
                         std::size_t* outLength) {
  if (codePage == CP_UTF8) return CopyBytes(bytes, length, out, outLength);
  if (!IsValidCodePage(codePage)) return CharsetResult::kUnknownCharset;
  std::wstring wide;
  bool noMemory = false;
  if (!WideOf(bytes, length, &wide, &noMemory)) {
    return noMemory ? CharsetResult::kNoMemory : CharsetResult::kCannotHold;
  }
  if (wide.empty()) return CopyBytes(bytes, 0, out, outLength);
  const int units = static_cast<int>(wide.size());
  BOOL usedDefault = FALSE;
  const int n =
      WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr, 0, nullptr, &usedDefault);
  if (n <= 0) {
    // A code page that refuses the flags is one this table cannot use.
    const DWORD error = GetLastError();
    return error == ERROR_INVALID_FLAGS || error == ERROR_INVALID_PARAMETER ? CharsetResult::kUnknownCharset
                                                                            : CharsetResult::kCannotHold;
  }
  if (usedDefault) return CharsetResult::kCannotHold;
  out->reset(static_cast<char*>(AllocBytes(static_cast<std::size_t>(n) + 1)));
  if (!*out) return CharsetResult::kNoMemory;
  usedDefault = FALSE;
  const int written =
      WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), units, out->get(), n, nullptr, &usedDefault);
  if (written != n || usedDefault || !TurnsBack(codePage, out->get(), n, wide)) {
    out->reset();
    return CharsetResult::kCannotHold;
  }
  out->get()[n] = '\0';
  *outLength = static_cast<std::size_t>(n);
  return CharsetResult::kConverted;
}

}  // namespace

CharsetResult SettleArgumentText(const char* bytes, ArgumentText* text) {
  *text = ArgumentText{};
  text->bytes = bytes;
  text->length = std::strlen(bytes);
  std::memcpy(text->charset, "UTF-8", sizeof "UTF-8");
  std::wstring wide;
  bool noMemory = false;
  text->known = WideOf(text->bytes, text->length, &wide, &noMemory);
  return noMemory ? CharsetResult::kNoMemory : CharsetResult::kConverted;
}

CharsetResult PlainValueBytes(const ArgumentText& text, HeapPtr<char>* out, std::size_t* outLength) {
  // The command line comes from UTF-16: a text that is no UTF-8 holds a
  // lone surrogate, which no code page holds.
  if (!text.known) return CharsetResult::kCannotHold;
  return ToCodePage(GetACP(), text.bytes, text.length, out, outLength);
}

unsigned PlainValueCodePage() { return GetACP(); }

CharsetResult BytesInCharset(const ArgumentText& text, const char* charset, HeapPtr<char>* out,
                             std::size_t* outLength) {
  const UINT codePage = CodePageOf(charset);
  if (!text.known || codePage == 0) return CharsetResult::kUnknownCharset;
  return ToCodePage(codePage, text.bytes, text.length, out, outLength);
}
