/*
 * Runs one CopyMessageBase pass between two paths, with a callback that makes the output when the
 * pass asks for it.
 */
#include "tests/support/repair_by_path.h"

#include <cstdio>

#include "engine/base_lines.h"
#include "msgbase/attach_dir.h"
#include "msgbase/talk.h"
#include "platform/file.h"
#include "platform/stream.h"

namespace {

struct NewOutput {
  const char* path;
  FileHandle kept = kNoFile;
};

std::FILE* CreateOutput(void* context) {
  auto* output = static_cast<NewOutput*>(context);
  return CreateOutputFile(output->path, &output->kept);
}

}  // namespace

CopyResult RepairMessageBase(const char* inputPath, const char* outputPath, const char* attachDir) {
  BaseTalk talk = BaseLines();
  // Opened before anything else, so that a missing input returns without an output having been
  // made.
  std::FILE* input = OpenForReading(inputPath);
  if (input == nullptr) {
    PrintBaseNote({.kind = BaseNoteKind::kNotFound, .path = inputPath});
    return CopyResult::kIoFailure;
  }
  NewOutput output{outputPath};
  AttachDir dir;
  SetPlainAttachDir(&dir, attachDir);
  const PassWatch none;
  bool changed = false;
  const CopyResult result =
      CopyMessageBase({inputPath, input, outputPath, {CreateOutput, &output, true}}, &dir, none, &changed, &talk);
  PrintBaseNote(talk.failure);
  // Still kNoFile when the pass ended without calling CreateOutput, the one place that sets it.
  CloseFile(output.kept);
  return result;
}
