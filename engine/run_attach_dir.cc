#include "engine/run_attach_dir.h"

#include <cstring>

#include "platform/charset.h"
#include "report/report.h"

namespace {

// The rewriting's converter over the platform's character-set service; its
// context is the RunAttachDir's text.
DirConversion ConvertForWord(void* context, const char* charset, HeapPtr<char>* bytes, std::size_t* length) {
  const auto* text = static_cast<const ArgumentText*>(context);
  switch (BytesInCharset(*text, charset, bytes, length)) {
    case CharsetResult::kConverted: return DirConversion::kConverted;
    case CharsetResult::kCannotHold: return DirConversion::kCannotHold;
    case CharsetResult::kUnknownCharset: return DirConversion::kUnknownCharset;
    case CharsetResult::kNoMemory: return DirConversion::kNoMemory;
  }
  return DirConversion::kUnknownCharset;
}

}  // namespace

SettleOutcome SettleAttachDir(const char* given, RunAttachDir* settled) {
  // Plain values are split into directory and name by the rule of the
  // character set they are written in.
  char plainCharset[64];
  PlainValueCharset(plainCharset, sizeof plainCharset);
  settled->dir.plainSplit = SplitOfCharset(plainCharset, std::strlen(plainCharset));
  // An ASCII directory reads the same in every character set of mail: it
  // is written as it stands.
  if (IsAsciiText(given, std::strlen(given))) {
    SetPlainAttachDir(&settled->dir, given);
    return SettleOutcome::kReady;
  }
  if (SettleArgumentText(given, &settled->text) == CharsetResult::kNoMemory) return SettleOutcome::kNoMemory;
  const ArgumentText& text = settled->text;
  std::size_t plainLength = 0;
  switch (PlainValueBytes(text, &settled->plain, &plainLength)) {
    case CharsetResult::kConverted: break;
    case CharsetResult::kNoMemory: return SettleOutcome::kNoMemory;
    default:
      ReportOut("Attachment directory %s can't be written in code page %u\n", given, PlainValueCodePage());
      return SettleOutcome::kRefused;
  }
  SetPlainAttachDir(&settled->dir, settled->plain.get());
  settled->dir.plainLength = plainLength;
  // Every word in a named character set gets the directory in that set;
  // where its characters are not known, no set can be written and such a
  // word is kept (the converter answers that it knows none).
  settled->dir.convert = ConvertForWord;
  settled->dir.context = &settled->text;
  return SettleOutcome::kReady;
}
