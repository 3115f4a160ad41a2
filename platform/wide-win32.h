// The one bridge between the program's paths and texts, which are UTF-8
// byte strings, and the UTF-16 of the Windows "W" functions.
//
// A Windows name may hold a lone surrogate, which UTF-8 cannot say; such a
// unit is written as the three bytes its code point would take (the
// generalised UTF-8 that many systems use for this), so that every name that
// a listing yields can be handed back to the system unchanged.
//
// The conversions take heap memory for their results only; they return 0 or
// ERROR_NOT_ENOUGH_MEMORY, and ERROR_NO_UNICODE_TRANSLATION for bytes that
// are no UTF-8.
#ifndef KVFIX_PLATFORM_WIDE_WIN32_H_
#define KVFIX_PLATFORM_WIDE_WIN32_H_

#include <cstddef>
#include <string>

// The most UTF-16 units of a path the system takes, its terminating NUL
// included (the "\\?\" form).
inline constexpr std::size_t kMostSystemPathUnits = 32767;

// Decodes the UTF-8 sequence at text (before end) into *point (one code
// point, a lone surrogate included). Returns its length in bytes, or 0 when
// the bytes there are no UTF-8 (cut short, overlong, past U+10FFFF).
std::size_t DecodeUtf8(const char* text, const char* end, char32_t* point);

// Appends the UTF-16 units of a code point to wide[*at] (two for one past
// U+FFFF); wide has room for them.
void PutUtf16(char32_t point, wchar_t* wide, std::size_t* at);

// True when length bytes of text are UTF-8 in the strict sense: the form
// above without the code points of surrogates, as mail and code pages
// take it.
bool IsStrictUtf8(const char* text, std::size_t length);

// UTF-8 -> UTF-16 of length bytes of text.
int WideFromUtf8(const char* text, std::size_t length, std::wstring* wide);
int WideFromUtf8(const char* text, std::wstring* wide);

// UTF-16 -> UTF-8 of length units (a lone surrogate kept, see above).
int Utf8FromWide(const wchar_t* wide, std::size_t length, std::string* text);

// The same into text, room bytes with the NUL, without heap memory: text
// receives as many whole characters as fit, NUL-terminated (when room is
// not 0). Returns the bytes that all of them take, the NUL not counted, so
// that a first call with a room of 0 (text may then be null) sizes the
// second.
std::size_t Utf8IntoBuffer(const wchar_t* wide, std::size_t length, char* text, std::size_t room);
int Utf8FromWide(const wchar_t* wide, std::string* text);

// The form of a program path handed to the file functions: its UTF-16
// text as it stands while it is short; a longer one made absolute, its
// separators turned into '\\', and given the "\\?\" prefix ("\\?\UNC\" for a
// network path), which lifts the MAX_PATH limit. Returns 0, an error of the
// conversion, or ERROR_FILENAME_EXCED_RANGE past kMostSystemPathUnits.
int SystemPath(const char* path, std::wstring* wide);

#endif  // KVFIX_PLATFORM_WIDE_WIN32_H_
