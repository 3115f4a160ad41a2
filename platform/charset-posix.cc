// The character-set service on POSIX: the locale's character set for the
// command line, iconv for every conversion.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/alloc.h"
#include "platform/charset-internal.h"
#include "platform/charset.h"

namespace {

// Closes an iconv descriptor on every way out.
struct Converter {
  iconv_t cd;
  explicit Converter(iconv_t handle) : cd(handle) {}
  ~Converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
};

// The names under which the C library reports plain ASCII, the character
// set of the C locale.
bool IsAsciiCharsetName(const char* name) {
  return SameAsciiName(name, "ANSI_X3.4-1968") || SameAsciiName(name, "ASCII") || SameAsciiName(name, "US-ASCII");
}

// One attempt of a conversion into a buffer of capacity bytes. Returns
// kConverted (with *used), kCannotHold, or kNoMemory also when the buffer
// was too small (*tooSmall then true).
CharsetResult ConvertInto(iconv_t cd, const char* bytes, std::size_t length, char* buffer, std::size_t capacity,
                          std::size_t* used, bool* tooSmall) {
  *tooSmall = false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes);
  std::size_t inLeft = length;
  char* out = buffer;
  std::size_t outLeft = capacity;
  std::size_t irreversible = iconv(cd, &in, &inLeft, &out, &outLeft);
  if (irreversible != static_cast<std::size_t>(-1)) {
    // The shift state back to its start, for stateful character sets.
    irreversible = iconv(cd, nullptr, nullptr, &out, &outLeft);
  }
  if (irreversible == static_cast<std::size_t>(-1)) {
    if (errno == E2BIG) {
      *tooSmall = true;
      return CharsetResult::kNoMemory;
    }
    return CharsetResult::kCannotHold;  // EILSEQ, or EINVAL for a sequence cut short
  }
  // A character converted "in a nonreversible way" is a look-alike.
  if (irreversible != 0) return CharsetResult::kCannotHold;
  *used = capacity - outLeft;
  return CharsetResult::kConverted;
}

// Converts length bytes from the character set from into to.
CharsetResult Convert(const char* from, const char* to, const char* bytes, std::size_t length, HeapPtr<char>* out,
                      std::size_t* outLength) {
  if (!IsPlainCharsetName(from) || !IsPlainCharsetName(to)) return CharsetResult::kUnknownCharset;
  errno = 0;
  Converter converter(iconv_open(to, from));
  if (converter.cd == reinterpret_cast<iconv_t>(-1)) {
    return errno == ENOMEM ? CharsetResult::kNoMemory : CharsetResult::kUnknownCharset;
  }
  // Enough for every character set but the widest; the buffer grows when
  // it is not.
  std::size_t capacity = 4 * length + 16;
  for (;;) {
    out->reset(static_cast<char*>(AllocBytes(capacity + 1)));
    if (!*out) return CharsetResult::kNoMemory;
    std::size_t used = 0;
    bool tooSmall = false;
    const CharsetResult result = ConvertInto(converter.cd, bytes, length, out->get(), capacity, &used, &tooSmall);
    if (tooSmall) {
      capacity *= 2;
      continue;
    }
    if (result != CharsetResult::kConverted) {
      out->reset();
      return result;
    }
    out->get()[used] = '\0';
    *outLength = used;
    return result;
  }
}

// The name of the environment's locale for LC_CTYPE, as setlocale takes it
// ("" for none).
const char* EnvironmentLocale() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

// True when set, with ASCII letters in either case, is "UTF-8" or "utf8".
bool IsUtf8Name(std::string_view set) {
  char folded[6] = {};
  std::size_t n = 0;
  for (const char c : set) {
    if (c == '-') continue;
    if (n == sizeof folded - 1) return false;
    folded[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::strcmp(folded, "utf8") == 0;
}

// True when the locale's name alone tells that its character set holds no
// double-byte characters: the C locale, or a name whose codeset is UTF-8.
// Such a locale is not opened (the C library's locale machinery takes heap
// memory that it does not give back when an allocation in it fails).
bool NameTellsCodeset(const char* locale, const char** codeset) {
  if (locale[0] == '\0' || std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0) {
    *codeset = "";
    return true;
  }
  const char* dot = std::strchr(locale, '.');
  if (dot == nullptr) return false;
  std::string_view set(dot + 1);
  set = set.substr(0, set.find('@'));
  if (IsUtf8Name(set)) {
    *codeset = "UTF-8";
    return true;
  }
  return false;
}

// Writes the codeset of the environment's locale into name, "" for ASCII
// or when none can be told.
void LocaleCodeset(char* name, std::size_t capacity) {
  name[0] = '\0';
  const char* told = nullptr;
  if (NameTellsCodeset(EnvironmentLocale(), &told)) {
    if (std::strlen(told) < capacity) std::memcpy(name, told, std::strlen(told) + 1);
    return;
  }
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return;
  const char* codeset = nl_langinfo_l(CODESET, locale);
  if (codeset != nullptr && std::strlen(codeset) < capacity && !IsAsciiCharsetName(codeset)) {
    std::memcpy(name, codeset, std::strlen(codeset) + 1);
  }
  freelocale(locale);
}

}  // namespace

CharsetResult SettleArgumentText(const char* bytes, ArgumentText* text) {
  *text = ArgumentText{};
  text->bytes = bytes;
  text->length = std::strlen(bytes);
  // The locale of the environment is read without being set: the program
  // itself keeps working in the C locale.
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr))
    return errno == ENOMEM ? CharsetResult::kNoMemory : CharsetResult::kConverted;
  const char* codeset = nl_langinfo_l(CODESET, locale);
  const bool fits = codeset != nullptr && std::strlen(codeset) < sizeof text->charset;
  if (fits) std::memcpy(text->charset, codeset, std::strlen(codeset) + 1);
  freelocale(locale);
  if (!fits || IsAsciiCharsetName(text->charset)) return CharsetResult::kConverted;
  HeapPtr<char> wide;
  std::size_t wideLength = 0;
  const CharsetResult check = Convert(text->charset, "UTF-32LE", text->bytes, text->length, &wide, &wideLength);
  text->known = check == CharsetResult::kConverted;
  return check == CharsetResult::kNoMemory ? check : CharsetResult::kConverted;
}

CharsetResult PlainValueBytes(const ArgumentText& text, HeapPtr<char>* out, std::size_t* outLength) {
  return CopyBytes(text.bytes, text.length, out, outLength);
}

unsigned PlainValueCodePage() { return 0; }

CharsetResult BytesInCharset(const ArgumentText& text, const char* charset, HeapPtr<char>* out,
                             std::size_t* outLength) {
  if (!text.known) return CharsetResult::kUnknownCharset;
  return Convert(text.charset, charset, text.bytes, text.length, out, outLength);
}

void PlainValueCharset(char* name, std::size_t capacity) { LocaleCodeset(name, capacity); }

CharsetResult NameAsListed(const char* charset, const char* bytes, std::size_t length, HeapPtr<char>* out,
                           std::size_t* outLength) {
  // The environment's locale does not change during a run: it is read once.
  static char codeset[64];
  static bool read = false;
  if (!read) LocaleCodeset(codeset, sizeof codeset);
  read = true;
  // A plain name is in the locale's set already, and the C locale's
  // listing is raw bytes.
  if (charset[0] == '\0' || ReadsAsAscii(charset, bytes, length)) {
    out->reset();
    *outLength = length;
    return CharsetResult::kConverted;
  }
  return Convert(charset, codeset[0] != '\0' ? codeset : "UTF-8", bytes, length, out, outLength);
}

CharsetResult ValueTextForConsole(const char*, const char*, std::size_t, HeapPtr<char>*, std::size_t*) {
  return CharsetResult::kUnknownCharset;
}
