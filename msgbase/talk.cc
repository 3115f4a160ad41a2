#include "msgbase/talk.h"

void Tell(BaseTalk* talk, const BaseNote& note) {
  if (talk != nullptr && talk->note != nullptr) talk->note(talk->context, note);
}

bool TellsDebug(const BaseTalk* talk) { return talk != nullptr && talk->note != nullptr && talk->debug; }

void LeaveFailure(BaseTalk* talk, const BaseNote& note) {
  if (talk == nullptr) return;
  if (talk->failure.kind != BaseNoteKind::kNone) Tell(talk, talk->failure);
  talk->failure = note;
}
