#include "cli/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/report.h"

namespace {

constexpr long long kMiB = 1LL << 20;

// The longest text of the line, and the room for one drawing: the carriage
// return, that many characters or blanks, a second carriage return and the
// NUL.
constexpr std::size_t kLongestText = sizeof(ProgressText{}.text) - 1;
constexpr std::size_t kDrawRoom = kLongestText + 3;

// Writes text at the start of the line, blanking what a longer earlier text
// left behind, and returns the characters that now stand there.
std::size_t Draw(const char* text, std::size_t shown) {
  char drawing[kDrawRoom];
  const std::size_t length = std::min(std::strlen(text), kLongestText);
  shown = std::min(shown, kLongestText);
  std::size_t at = 0;
  drawing[at++] = '\r';
  std::memcpy(drawing + at, text, length);
  at += length;
  for (std::size_t i = length; i < shown; ++i) drawing[at++] = ' ';
  drawing[at] = '\0';
  ReportErr("%s", drawing);
  return length;
}

// Blanks the characters of the line and returns the cursor to its start.
void Erase(std::size_t shown) {
  char drawing[kDrawRoom];
  shown = std::min(shown, kLongestText);
  std::size_t at = 0;
  drawing[at++] = '\r';
  for (std::size_t i = 0; i < shown; ++i) drawing[at++] = ' ';
  drawing[at++] = '\r';
  drawing[at] = '\0';
  ReportErr("%s", drawing);
}

// Erases the line whose state is context: the reporting module calls it
// before any text on standard output, so that no line runs into it.
void HideStanding(void* context) { ProgressHide(static_cast<ProgressLine*>(context)); }

}  // namespace

ProgressText FormatProgress(long long done, long long total, long long elapsedMs) {
  if (total < 1) total = 1;
  if (done < 0) done = 0;
  if (done > total) done = total;
  const int percent = static_cast<int>(done * 100 / total);
  const double rate = elapsedMs > 0 ? static_cast<double>(done) / kMiB * 1000.0 / static_cast<double>(elapsedMs) : 0.0;
  ProgressText line;
  std::snprintf(line.text, sizeof line.text, "%3d%%  %lld / %lld MiB  %.1f MiB/s", percent, done / kMiB, total / kMiB,
                rate);
  return line;
}

bool RedrawDue(const ProgressLine& line, long long nowMs) {
  return !line.drawnOnce || nowMs - line.lastDrawMs >= kProgressRedrawMs;
}

void ProgressBegin(ProgressLine* line, bool wanted, long long total, long long nowMs) {
  *line = ProgressLine{};
  line->active = wanted && total >= kProgressMinBytes;
  line->total = total;
  line->startMs = nowMs;
  ProgressAdvance(line, 0, nowMs);
}

void ProgressAdvance(ProgressLine* line, long long done, long long nowMs) {
  if (!line->active) return;
  if (done >= line->total) {
    ProgressEnd(line);
    return;
  }
  if (!RedrawDue(*line, nowMs)) return;
  line->shown = Draw(FormatProgress(done, line->total, nowMs - line->startMs).text, line->shown);
  SetStandingLine(HideStanding, line);
  line->drawnOnce = true;
  line->lastDrawMs = nowMs;
}

void ProgressHide(ProgressLine* line) {
  if (line->shown == 0) return;
  SetStandingLine(nullptr, nullptr);
  Erase(line->shown);
  line->shown = 0;
}

void ProgressEnd(ProgressLine* line) {
  ProgressHide(line);
  line->active = false;
}

long long SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
