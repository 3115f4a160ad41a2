#include "base/rewrite.h"

// Interim: every mail keeps its text until the rewriting is filled in.
RewriteOutcome RewriteAttachmentHeaders(MailRecord* mail, const char* attachDir, char** newText) {
  (void)mail;
  (void)attachDir;
  *newText = nullptr;
  return RewriteOutcome::kUnchanged;
}
