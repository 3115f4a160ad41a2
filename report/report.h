// The tool's lines: everything kvfix writes, its normal lines, its debug
// lines and its errors, goes out through this module, on standard output or
// standard error. Whether debug lines are written is this module's
// property, debug mode.
//
// Calling sequence: SetDebugMode once the options are read (-d); then
// ReportOut, ReportErr and ReportDebug at any time. The capture at the end
// of this header is a test hook: a test that checks lines brackets the code
// under test with BeginReportCapture and EndReportCapture (or holds a
// ReportCaptureScope); the tool itself never captures.
//
// Error handling: a failed write is neither reported nor retried while the
// run goes on; the module keeps the error of the first failed write on
// standard output, and FlushStandardOutput tells it at the end of the run.
// Writing to the standard streams takes no heap memory of this module's
// own. While a capture runs, text for which the capture has no memory is
// left out of it.
#ifndef KVFIX_REPORT_REPORT_H_
#define KVFIX_REPORT_REPORT_H_

#include <string>
#include <string_view>

#include "platform/alloc.h"
#include "platform/printf_format.h"

// Writes printf-formatted text on standard output: the run's lines,
// including the errors that say what became of a base.
void ReportOut(const char* format, ...) KVFIX_PRINTF_FORMAT(1, 2);

// Writes printf-formatted text on standard error and flushes it: what is
// not one of the run's lines (a wait, a refused option argument). A line
// standing on standard error is erased first.
void ReportErr(const char* format, ...) KVFIX_PRINTF_FORMAT(1, 2);

// Writes text of the standing line itself on standard error (a drawing of
// the progress line or its erasure) and flushes it.
void ReportStanding(const char* text);

// Writes printf-formatted text on standard output in debug mode only.
void ReportDebug(const char* format, ...) KVFIX_PRINTF_FORMAT(1, 2);

// Flushes standard output. Returns 0 when every text written on it reached
// its file, else the C library's error code (errno) of the first failed
// write or of the flush (EIO when the stream failed without one).
int FlushStandardOutput();

// Turns debug mode on or off; it is off at start.
void SetDebugMode(bool on);

// Turns on or off the escapes of standard output, off at start: while on
// (standard output is a terminal), every control byte of a line written
// there but the line end that closes it is shown as a C escape ("\n",
// "\r", "\t", "\x1B"), so that a name holding line ends or terminal
// sequences can neither fake a line nor reach the terminal. Off, the text
// goes out byte for byte. Debug lines, which show mail bytes as they are,
// are never escaped.
void SetOutputEscapes(bool on);

// The bytes of a value as a line of standard output carries them: text
// views either the bytes themselves or converted, which holds them.
struct ShownValue {
  HeapPtr<char> converted;
  std::string_view text;
};

// Returns bytes of a value, in the character set charset (as a word spells
// it; empty for plain values and the text around encoded words, in the
// character set of plain values), as a line of standard output carries
// them: while standard output is a terminal (SetOutputEscapes), in the
// form in which the platform's console shows their characters (on Windows
// UTF-8 from that set's code page, which the console output turns into
// UTF-16); otherwise, and when they cannot be converted, as they stand, so
// that output to a file or pipe keeps the value's bytes.
ShownValue ValueForOutput(std::string_view charset, std::string_view bytes);

// A line that stands on standard error until it is erased (the progress
// line): before any other text on standard error, and before any text on
// standard output when outputErases, erase(context) is called, which erases
// it and calls SetStandingLine(nullptr, nullptr, false). outputErases is
// false where no text of standard output can reach the line's terminal.
void SetStandingLine(void (*erase)(void* context), void* context, bool outputErases);

// True in debug mode: after -d, the extra lines that show every mail header
// and every rewritten mail's size and CRC are wanted.
bool DebugMode();

// Test hook: what a capture has taken in, stream by stream.
struct ReportCapture {
  std::string out;
  std::string err;
};

// Test hook: sends all later text to *capture instead of the standard
// streams, until EndReportCapture. One capture at a time.
void BeginReportCapture(ReportCapture* capture);

// Test hook: sends text to the standard streams again.
void EndReportCapture();

// Test hook: a capture for the life of a scope; text goes into text from
// construction to destruction, whichever way the scope is left.
struct ReportCaptureScope {
  ReportCapture text;
  ReportCaptureScope() { BeginReportCapture(&text); }
  ~ReportCaptureScope() { EndReportCapture(); }
  ReportCaptureScope(const ReportCaptureScope&) = delete;
  ReportCaptureScope& operator=(const ReportCaptureScope&) = delete;
};

#endif  // KVFIX_REPORT_REPORT_H_
