#include "report/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/alloc.h"
#include "platform/charset.h"
#include "platform/stream.h"

namespace {

// The module's state for the whole run.
struct ReportState {
  bool debugMode = false;
  ReportCapture* capture = nullptr;  // while set, text goes here
  int outError = 0;                  // errno of the first failed write on standard output
  bool escapes = false;              // standard output is a terminal
  void (*eraseStanding)(void*) = nullptr;
  void* standingContext = nullptr;
  bool outputErases = false;  // text on standard output erases the standing line too
};

ReportState state;

// Appends the formatted text to *to; on a lack of memory what does not fit
// is left out.
KVFIX_PRINTF_FORMAT(2, 0) void Append(std::string* to, const char* format, va_list args) {
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length <= 0) return;
  const std::size_t at = to->size();
  try {
    to->resize(at + static_cast<std::size_t>(length) + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::vsnprintf(to->data() + at, static_cast<std::size_t>(length) + 1, format, args);
  to->resize(at + static_cast<std::size_t>(length));
}

// Room on the stack for one line of standard output that is escaped: two
// paths of the longest kind and their words. A longer text is formatted in
// heap memory.
constexpr std::size_t kEscapedTextRoom = 20 * 1024;

// The escape of a control byte c, as standard output shows it while
// escapes are on.
struct Escape {
  char text[5];
};

Escape EscapeOf(unsigned char c) {
  Escape escape;
  switch (c) {
    case '\n': std::snprintf(escape.text, sizeof escape.text, "\\n"); break;
    case '\r': std::snprintf(escape.text, sizeof escape.text, "\\r"); break;
    case '\t': std::snprintf(escape.text, sizeof escape.text, "\\t"); break;
    default: std::snprintf(escape.text, sizeof escape.text, "\\x%02X", static_cast<unsigned>(c)); break;
  }
  return escape;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Writes text through PrintText, for a text without a format of its own.
KVFIX_PRINTF_FORMAT(2, 3) void PrintPiece(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintText(stream, format, args);
  va_end(args);
}

// Writes the n bytes of text on standard output (or into the capture) with
// their control bytes escaped, the line end that closes them kept; runs of
// other bytes go out as they stand.
void WriteEscapedText(const char* text, std::size_t n) {
  const std::size_t body = n > 0 && text[n - 1] == '\n' ? n - 1 : n;
  std::size_t at = 0;
  while (at < body) {
    std::size_t run = at;
    while (run < body && !IsControl(static_cast<unsigned char>(text[run]))) ++run;
    const char* piece = text + at;
    const int pieceLength = static_cast<int>(run - at);
    const Escape escape = EscapeOf(run < body ? static_cast<unsigned char>(text[run]) : 0);
    if (state.capture != nullptr) {
      try {
        state.capture->out.append(piece, run - at);
        if (run < body) state.capture->out += escape.text;
      } catch (const std::bad_alloc&) {
      }
    } else {
      if (pieceLength > 0) PrintPiece(stdout, "%.*s", pieceLength, piece);
      if (run < body) PrintPiece(stdout, "%s", escape.text);
    }
    at = run < body ? run + 1 : run;
  }
  if (body < n) {
    if (state.capture != nullptr) {
      try {
        state.capture->out += '\n';
      } catch (const std::bad_alloc&) {
      }
    } else {
      PrintPiece(stdout, "\n");
    }
  }
}

// Writes the formatted text on standard output (or into the capture) with
// its control bytes escaped, whatever its length: a text longer than the
// stack's room is formatted in heap memory. Returns false, having written
// nothing, when the text cannot be formatted at all.
KVFIX_PRINTF_FORMAT(1, 0) bool WriteEscaped(const char* format, va_list args) {
  char text[kEscapedTextRoom];
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(text, sizeof text, format, sizing);
  va_end(sizing);
  if (length < 0) return false;
  const auto n = static_cast<std::size_t>(length);
  if (n < sizeof text) {
    WriteEscapedText(text, n);
    return true;
  }
  HeapPtr<char> longText(static_cast<char*>(AllocBytes(n + 1)));
  if (!longText) {
    // Never the text unescaped: only the line that says it is left out.
    const char* line = "Can't alloc memory for the escapes of a line of standard output\n";
    WriteEscapedText(line, std::strlen(line));
    return true;
  }
  std::vsnprintf(longText.get(), n + 1, format, args);
  WriteEscapedText(longText.get(), n);
  return true;
}

// Writes the formatted text on stream, or into the capture's text for that
// stream while a capture runs. The tool's text goes out in the platform's
// form for printed text (PrintText), escaped on a terminal (see
// SetOutputEscapes); raw text, the debug lines that may show mail bytes, as
// its bytes stand. A line standing on standard error is erased first,
// unless the text is that line's own (standing).
KVFIX_PRINTF_FORMAT(4, 0) void Write(std::FILE* stream, bool raw, bool standing, const char* format, va_list args) {
  if (!standing && state.eraseStanding != nullptr && (stream == stderr || state.outputErases)) {
    state.eraseStanding(state.standingContext);
  }
  if (stream == stdout && state.escapes && !raw) {
    va_list copy;
    va_copy(copy, args);
    const bool written = WriteEscaped(format, copy);
    va_end(copy);
    if (written) return;
  }
  if (state.capture != nullptr) {
    Append(stream == stderr ? &state.capture->err : &state.capture->out, format, args);
    return;
  }
  // The first failed write on standard output is kept for the end of the
  // run: the stream's error flag says that it failed, errno why.
  const bool watch = stream == stdout && state.outError == 0 && !std::ferror(stdout);
  errno = 0;
  if (raw) {
    std::vfprintf(stream, format, args);
  } else {
    PrintText(stream, format, args);
  }
  if (watch && std::ferror(stdout)) state.outError = errno != 0 ? errno : EIO;
  if (stream == stderr) std::fflush(stderr);
}

}  // namespace

void ReportOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stdout, false, false, format, args);
  va_end(args);
}

void ReportErr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stderr, false, false, format, args);
  va_end(args);
}

namespace {

// Write with its arguments in a list, for ReportStanding's fixed format.
void WriteStanding(const char* format, ...) KVFIX_PRINTF_FORMAT(1, 2);
void WriteStanding(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stderr, false, true, format, args);
  va_end(args);
}

}  // namespace

void ReportStanding(const char* text) { WriteStanding("%s", text); }

void ReportDebug(const char* format, ...) {
  if (!state.debugMode) return;
  va_list args;
  va_start(args, format);
  Write(stdout, true, false, format, args);
  va_end(args);
}

int FlushStandardOutput() {
  errno = 0;
  const bool failed = std::fflush(stdout) != 0;
  if (state.outError == 0 && (failed || std::ferror(stdout))) state.outError = errno != 0 ? errno : EIO;
  return state.outError;
}

void SetDebugMode(bool on) { state.debugMode = on; }

bool DebugMode() { return state.debugMode; }

void SetOutputEscapes(bool on) { state.escapes = on; }

void SetStandingLine(void (*erase)(void* context), void* context, bool outputErases) {
  state.eraseStanding = erase;
  state.standingContext = context;
  state.outputErases = outputErases;
}

void BeginReportCapture(ReportCapture* capture) { state.capture = capture; }

void EndReportCapture() { state.capture = nullptr; }

ShownValue ValueForOutput(std::string_view charset, std::string_view bytes) {
  ShownValue shown{nullptr, bytes};
  if (!state.escapes) return shown;
  // The name without its language ("utf-8*ru"), NUL-terminated.
  char name[64];
  const std::size_t star = charset.find('*');
  if (star != std::string_view::npos) charset = charset.substr(0, star);
  if (charset.size() >= sizeof name) return shown;
  charset.copy(name, charset.size());
  name[charset.size()] = '\0';
  if (ReadsAsAscii(name, bytes.data(), bytes.size())) return shown;
  std::size_t length = 0;
  if (ValueTextForConsole(name, bytes.data(), bytes.size(), &shown.converted, &length) == CharsetResult::kConverted) {
    shown.text = std::string_view(shown.converted.get(), length);
  } else {
    shown.converted.reset();
  }
  return shown;
}
