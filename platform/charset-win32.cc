// The character-set service on Windows: the command line arrives as UTF-8
// (taken from its UTF-16 form), plain values are written in the ANSI code
// page, and an encoded word's character set is looked up in a table of
// names and code pages.
#include <windows.h>

#include <climits>
#include <cstdio>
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

// The mail character sets of East Asia under all their names, other names
// of the European sets, and the ibm/cp names of the DOS code pages.
constexpr CharsetCodePage kMoreCodePages[] = {
    {"shift-jis", 932},
    {"sjis", 932},
    {"x-sjis", 932},
    {"ms_kanji", 932},
    {"csshiftjis", 932},
    {"cp932", 932},
    {"ms932", 932},
    {"windows-932", 932},
    {"iso-2022-jp", 50220},
    {"csiso2022jp", 50221},
    {"euc-jp", 20932},
    {"x-euc-jp", 20932},
    {"cseucpkdfmtjapanese", 20932},
    {"euc-kr", 51949},
    {"cseuckr", 51949},
    {"iso-2022-kr", 50225},
    {"csiso2022kr", 50225},
    {"ks_c_5601", 949},
    {"cp949", 949},
    {"windows-949", 949},
    {"uhc", 949},
    {"hz-gb-2312", 52936},
    {"gb18030", 54936},
    {"cp936", 936},
    {"ms936", 936},
    {"windows-936", 936},
    {"x-gbk", 936},
    {"csgb2312", 936},
    {"euc-cn", 936},
    {"x-euc-cn", 936},
    {"cp950", 950},
    {"ms950", 950},
    {"windows-950", 950},
    {"big5-hkscs", 950},
    {"big5hkscs", 950},
    {"cn-big5", 950},
    {"csbig5", 950},
    {"x-x-big5", 950},
    {"latin2", 28592},
    {"l1", 28591},
    {"iso_8859-1", 28591},
    {"iso8859-1", 28591},
    {"iso-8859-8-i", 38598},
    {"tis-620", 874},
    {"iso-8859-11", 874},
    {"koi8", 20866},
    {"cskoi8r", 20866},
    {"koi8-ru", 21866},
    {"macintosh", 10000},
    {"x-mac-roman", 10000},
    {"x-mac-cyrillic", 10007},
    {"cp737", 737},
    {"ibm737", 737},
    {"cp775", 775},
    {"ibm775", 775},
    {"cp852", 852},
    {"ibm852", 852},
    {"cp855", 855},
    {"ibm855", 855},
    {"cp857", 857},
    {"ibm857", 857},
    {"cp860", 860},
    {"ibm860", 860},
    {"cp861", 861},
    {"ibm861", 861},
    {"cp862", 862},
    {"ibm862", 862},
    {"cp863", 863},
    {"ibm863", 863},
    {"cp864", 864},
    {"ibm864", 864},
    {"cp865", 865},
    {"ibm865", 865},
    {"cp869", 869},
    {"ibm869", 869},
    {"cp858", 858},
    {"ibm00858", 858},
    {"ibm-866", 866},
    {"csibm866", 866},
};

// Code pages whose conversions take no flags (and no default character):
// the stateful ISO-2022 and HZ sets and GB18030. Their results are checked
// by turning them back alone.
bool TakesNoFlags(UINT codePage) {
  return (codePage >= 50220 && codePage <= 50229) || codePage == 52936 || codePage == 54936;
}

// The EUC-KR code page where the system lacks it: its text is the part of
// code page 949 whose two bytes both lie in 0xA1-0xFE.
constexpr UINT kEucKr = 51949;
constexpr UINT kUhc = 949;

// True when bytes of code page 949 are EUC-KR: every byte above 0x7F in a
// pair of bytes 0xA1-0xFE.
bool IsEucKr(const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) continue;
    const auto next = i + 1 < length ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    if (b < 0xA1 || b > 0xFE || next < 0xA1 || next > 0xFE) return false;
    ++i;
  }
  return true;
}

// The code page of a character-set name, or 0 when the table has none.
UINT CodePageOf(const char* charset) {
  if (!IsPlainCharsetName(charset)) return 0;
  for (const CharsetCodePage& entry : kCodePages) {
    if (SameAsciiName(charset, entry.name)) return entry.codePage;
  }
  for (const CharsetCodePage& entry : kMoreCodePages) {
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
  const DWORD flags = TakesNoFlags(codePage) && codePage != 54936 ? 0 : MB_ERR_INVALID_CHARS;
  const int n = MultiByteToWideChar(codePage, flags, bytes, length, nullptr, 0);
  if (n <= 0 || static_cast<std::size_t>(n) != wide.size()) return false;
  std::wstring back;
  try {
    back.assign(static_cast<std::size_t>(n), L'\0');
  } catch (...) {
    return false;
  }
  return MultiByteToWideChar(codePage, flags, bytes, length, back.data(), n) == n && back == wide;
}

// The UTF-8 text in codePage, without best-fit characters; a text that
// needs the default character cannot be held.
CharsetResult ToCodePage(UINT codePage, const char* bytes, std::size_t length, HeapPtr<char>* out,
                         std::size_t* outLength) {
  if (codePage == CP_UTF8) return CopyBytes(bytes, length, out, outLength);
  if (codePage == kEucKr && !IsValidCodePage(kEucKr)) {
    const CharsetResult result = ToCodePage(kUhc, bytes, length, out, outLength);
    if (result != CharsetResult::kConverted || IsEucKr(out->get(), *outLength)) return result;
    out->reset();
    return CharsetResult::kCannotHold;
  }
  if (!IsValidCodePage(codePage)) return CharsetResult::kUnknownCharset;
  std::wstring wide;
  bool noMemory = false;
  if (!WideOf(bytes, length, &wide, &noMemory)) {
    return noMemory ? CharsetResult::kNoMemory : CharsetResult::kCannotHold;
  }
  if (wide.empty()) return CopyBytes(bytes, 0, out, outLength);
  const int units = static_cast<int>(wide.size());
  const bool plainCall = TakesNoFlags(codePage);
  const DWORD flags = plainCall ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* seeDefault = plainCall ? nullptr : &usedDefault;
  const int n = WideCharToMultiByte(codePage, flags, wide.data(), units, nullptr, 0, nullptr, seeDefault);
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
  const int written = WideCharToMultiByte(codePage, flags, wide.data(), units, out->get(), n, nullptr, seeDefault);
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

namespace {

// The UTF-8 form of length bytes in codePage; kCannotHold when they are no
// text of it.
CharsetResult FromCodePage(UINT codePage, const char* bytes, std::size_t length, HeapPtr<char>* out,
                           std::size_t* outLength) {
  if (codePage == CP_UTF8) {
    return IsStrictUtf8(bytes, length) ? CopyBytes(bytes, length, out, outLength) : CharsetResult::kCannotHold;
  }
  if (codePage == kEucKr && !IsValidCodePage(kEucKr)) {
    if (!IsEucKr(bytes, length)) return CharsetResult::kCannotHold;
    codePage = kUhc;
  }
  if (codePage == 0 || !IsValidCodePage(codePage)) return CharsetResult::kUnknownCharset;
  if (length == 0) return CopyBytes(bytes, 0, out, outLength);
  if (length > INT_MAX / 2) return CharsetResult::kNoMemory;
  const DWORD flags = TakesNoFlags(codePage) && codePage != 54936 ? 0 : MB_ERR_INVALID_CHARS;
  const int inLength = static_cast<int>(length);
  const int n = MultiByteToWideChar(codePage, flags, bytes, inLength, nullptr, 0);
  if (n <= 0) return CharsetResult::kCannotHold;
  std::wstring wide;
  try {
    wide.assign(static_cast<std::size_t>(n), L'\0');
  } catch (...) {
    return CharsetResult::kNoMemory;
  }
  if (MultiByteToWideChar(codePage, flags, bytes, inLength, wide.data(), n) != n) return CharsetResult::kCannotHold;
  std::string utf8;
  const int error = Utf8FromWide(wide.data(), wide.size(), &utf8);
  if (error == ERROR_NOT_ENOUGH_MEMORY) return CharsetResult::kNoMemory;
  if (error != 0) return CharsetResult::kCannotHold;
  return CopyBytes(utf8.data(), utf8.size(), out, outLength);
}

// The code page of a value's character set: the ANSI code page for "".
UINT ValueCodePage(const char* charset) { return charset[0] == '\0' ? GetACP() : CodePageOf(charset); }

}  // namespace

void PlainValueCharset(char* name, std::size_t capacity) {
  const int n = std::snprintf(name, capacity, "cp%u", static_cast<unsigned>(GetACP()));
  if (n < 0 || static_cast<std::size_t>(n) >= capacity) name[0] = '\0';
}

CharsetResult NameAsListed(const char* charset, const char* bytes, std::size_t length, HeapPtr<char>* out,
                           std::size_t* outLength) {
  if (ReadsAsAscii(charset, bytes, length)) {
    out->reset();
    *outLength = length;
    return CharsetResult::kConverted;
  }
  return FromCodePage(ValueCodePage(charset), bytes, length, out, outLength);
}

CharsetResult ValueTextForConsole(const char* charset, const char* bytes, std::size_t length, HeapPtr<char>* out,
                                  std::size_t* outLength) {
  if (ReadsAsAscii(charset, bytes, length)) return CopyBytes(bytes, length, out, outLength);
  return FromCodePage(ValueCodePage(charset), bytes, length, out, outLength);
}
