// The lines of the message base layer: what msgbase/ tells its caller
// (msgbase/talk.h), a code and its facts, turned into the tool's text and
// written through report/. The layer itself prints nothing.
//
// Calling sequence: take a talk from BaseLines for each call into the
// layer (after the debug mode is set), hand its address to the call, and
// say the failure it left with PrintBaseNote(talk.failure) at once when
// the call returns, before any other line.
#ifndef KVFIX_ENGINE_BASE_LINES_H_
#define KVFIX_ENGINE_BASE_LINES_H_

#include "msgbase/talk.h"

// A talk whose notes are written as lines as they come: on standard
// output, the debug notes in debug mode only.
BaseTalk BaseLines();

// Writes the line of one note; nothing for kNone.
void PrintBaseNote(const BaseNote& note);

#endif  // KVFIX_ENGINE_BASE_LINES_H_
