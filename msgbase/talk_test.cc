// What the layer tells its caller: notes handed over as they come, and the
// failure of an operation held for the caller, a second one after the
// first.
#include "msgbase/talk.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<BaseNoteKind>* Heard(void* context) { return static_cast<std::vector<BaseNoteKind>*>(context); }

void Hear(void* context, const BaseNote& note) { Heard(context)->push_back(note.kind); }

TEST(Talk, NotesAreToldAndFailuresHeldInTheOrderTheyCame) {
  struct Case {
    const char* name;
    std::vector<BaseNoteKind> told;    // told in turn (kNone: nothing)
    std::vector<BaseNoteKind> failed;  // then left in turn
    std::vector<BaseNoteKind> heard;
    BaseNoteKind held;
  };
  const Case cases[] = {
      {"a note", {BaseNoteKind::kIsBase}, {}, {BaseNoteKind::kIsBase}, BaseNoteKind::kNone},
      {"a failure is held, not told",
       {BaseNoteKind::kEndOfFile},
       {BaseNoteKind::kNotABase},
       {BaseNoteKind::kEndOfFile},
       BaseNoteKind::kNotABase},
      {"a second failure tells the first",
       {},
       {BaseNoteKind::kNoMemoryWide, BaseNoteKind::kCantWrite},
       {BaseNoteKind::kNoMemoryWide},
       BaseNoteKind::kCantWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BaseNoteKind> heard;
    BaseTalk talk;
    talk.note = Hear;
    talk.context = &heard;
    for (BaseNoteKind kind : c.told) Tell(&talk, {.kind = kind});
    for (BaseNoteKind kind : c.failed) LeaveFailure(&talk, {.kind = kind});
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(talk.failure.kind, c.held);
  }
}

TEST(Talk, ANullTalkOrOneWithoutAFunctionHearsNothing) {
  Tell(nullptr, {.kind = BaseNoteKind::kIsBase});
  LeaveFailure(nullptr, {.kind = BaseNoteKind::kNotABase});
  EXPECT_FALSE(TellsDebug(nullptr));
  BaseTalk deaf;
  deaf.debug = true;
  Tell(&deaf, {.kind = BaseNoteKind::kIsBase});
  LeaveFailure(&deaf, {.kind = BaseNoteKind::kNotABase});
  LeaveFailure(&deaf, {.kind = BaseNoteKind::kCantRead});
  EXPECT_EQ(deaf.failure.kind, BaseNoteKind::kCantRead);
  EXPECT_FALSE(TellsDebug(&deaf));  // no one to tell the debug notes to
  std::vector<BaseNoteKind> heard;
  BaseTalk listening;
  listening.note = Hear;
  listening.context = &heard;
  EXPECT_FALSE(TellsDebug(&listening));
  listening.debug = true;
  EXPECT_TRUE(TellsDebug(&listening));
}

}  // namespace
