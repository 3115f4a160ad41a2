#include "engine/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "report/report.h"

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
  ReportStanding(drawing);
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
  ReportStanding(drawing);
}

// Erases the line whose state is context: the reporting module calls it
// before any other text that could reach its terminal, so that no line
// runs into it.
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

ProgressText FormatMailboxProgress(const MailboxProgress& mailbox, long long doneInBase, long long nowMs) {
  const long long total = mailbox.total < 1 ? 1 : mailbox.total;
  long long done = mailbox.doneBefore + (doneInBase > 0 ? doneInBase : 0);
  if (done > total) done = total;
  const long long elapsedMs = nowMs - mailbox.startMs;
  char left[32] = "--:--";
  if (elapsedMs > 0 && done > 0) {
    const double seconds =
        static_cast<double>(total - done) * static_cast<double>(elapsedMs) / 1000.0 / static_cast<double>(done);
    const long long s = static_cast<long long>(seconds + 0.5);
    if (s >= 3600) {
      std::snprintf(left, sizeof left, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
      std::snprintf(left, sizeof left, "%lld:%02lld", s / 60, s % 60);
    }
  }
  ProgressText line;
  std::snprintf(line.text, sizeof line.text, "base %d of %d  %lld / %lld MiB  %s left", mailbox.current, mailbox.bases,
                done / kMiB, total / kMiB, left);
  return line;
}

bool RedrawDue(const ProgressLine& line, long long nowMs) {
  return !line.drawnOnce || nowMs - line.lastDrawMs >= kProgressRedrawMs;
}

void ProgressBegin(ProgressLine* line, bool wanted, long long total, long long nowMs) {
  ProgressLine next;
  next.mailbox = line->mailbox;
  next.outputApart = line->outputApart;
  const bool forMailbox = next.mailbox != nullptr && next.mailbox->active;
  if (forMailbox && line->shown > 0) {
    // The mailbox's line stands from the pass before: it keeps its clock.
    next.shown = line->shown;
    next.drawnOnce = line->drawnOnce;
    next.lastDrawMs = line->lastDrawMs;
  }
  next.active = wanted && (forMailbox || total >= kProgressMinBytes);
  next.total = total;
  next.startMs = nowMs;
  *line = next;
  ProgressAdvance(line, 0, nowMs);
}

void ProgressAdvance(ProgressLine* line, long long done, long long nowMs) {
  if (!line->active) return;
  if (done >= line->total) {
    ProgressPassEnd(line);
    return;
  }
  if (!RedrawDue(*line, nowMs)) return;
  const ProgressText text = line->mailbox != nullptr && line->mailbox->active
                                ? FormatMailboxProgress(*line->mailbox, done, nowMs)
                                : FormatProgress(done, line->total, nowMs - line->startMs);
  line->shown = Draw(text.text, line->shown);
  SetStandingLine(HideStanding, line, !line->outputApart);
  line->drawnOnce = true;
  line->lastDrawMs = nowMs;
}

void ProgressHide(ProgressLine* line) {
  if (line->shown == 0) return;
  SetStandingLine(nullptr, nullptr, false);
  Erase(line->shown);
  line->shown = 0;
}

void ProgressPassEnd(ProgressLine* line) {
  if (line->mailbox != nullptr && line->mailbox->active) {
    line->active = false;
    return;
  }
  ProgressEnd(line);
}

void ProgressEnd(ProgressLine* line) {
  ProgressHide(line);
  line->active = false;
}

long long SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
