#include "base/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "platform/platform.h"

namespace {

// The module's state for the whole run.
struct ReportState {
  bool debugMode = false;
  ReportCapture* capture = nullptr;  // while set, text goes here
  int outError = 0;                  // errno of the first failed write on standard output
  int mutes = 0;                     // while above 0, standard output gets nothing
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

// Writes the formatted text on stream, or into the capture's text for that
// stream while a capture runs. The tool's text goes out in the platform's
// form for printed text (PrintText); raw text, the debug lines that may
// show mail bytes, as its bytes stand.
KVFIX_PRINTF_FORMAT(3, 0) void Write(std::FILE* stream, bool raw, const char* format, va_list args) {
  if (state.mutes > 0 && stream == stdout) return;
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
  Write(stdout, false, format, args);
  va_end(args);
}

void ReportErr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stderr, false, format, args);
  va_end(args);
}

void ReportDebug(const char* format, ...) {
  if (!state.debugMode) return;
  va_list args;
  va_start(args, format);
  Write(stdout, true, format, args);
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

void BeginReportCapture(ReportCapture* capture) { state.capture = capture; }

void EndReportCapture() { state.capture = nullptr; }

ReportMuteScope::ReportMuteScope() { ++state.mutes; }

ReportMuteScope::~ReportMuteScope() { --state.mutes; }
