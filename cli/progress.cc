#include "cli/progress.h"

#include <chrono>
#include <cstring>

namespace {

constexpr long long kMiB = 1LL << 20;

// Writes text at the start of the line, blanking what a longer earlier text
// left behind, and returns the characters that now stand there.
std::size_t Draw(const char* text, std::size_t shown, std::FILE* out) {
  const std::size_t length = std::strlen(text);
  std::fputc('\r', out);
  std::fputs(text, out);
  for (std::size_t i = length; i < shown; ++i) std::fputc(' ', out);
  std::fflush(out);
  return length;
}

// Blanks the characters of the line and returns the cursor to its start.
void Erase(std::size_t shown, std::FILE* out) {
  std::fputc('\r', out);
  for (std::size_t i = 0; i < shown; ++i) std::fputc(' ', out);
  std::fputc('\r', out);
  std::fflush(out);
}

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

void ProgressBegin(ProgressLine* line, bool wanted, long long total, long long nowMs, std::FILE* out) {
  *line = ProgressLine{};
  line->active = wanted && total >= kProgressMinBytes;
  line->total = total;
  line->startMs = nowMs;
  ProgressAdvance(line, 0, nowMs, out);
}

void ProgressAdvance(ProgressLine* line, long long done, long long nowMs, std::FILE* out) {
  if (!line->active) return;
  if (done >= line->total) {
    ProgressEnd(line, out);
    return;
  }
  if (!RedrawDue(*line, nowMs)) return;
  line->shown = Draw(FormatProgress(done, line->total, nowMs - line->startMs).text, line->shown, out);
  line->drawnOnce = true;
  line->lastDrawMs = nowMs;
}

void ProgressHide(ProgressLine* line, std::FILE* out) {
  if (line->shown == 0) return;
  Erase(line->shown, out);
  line->shown = 0;
}

void ProgressEnd(ProgressLine* line, std::FILE* out) {
  ProgressHide(line, out);
  line->active = false;
}

long long SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
