/*
 * Builds message bases mail by mail and writes them through a BaseWriter. GenerateBase hands a
 * text pool to WriteSampleBase, which draws the shape of each mail, has its text built and writes
 * it until a count or a file size is reached. The edge base writes a fixed list of awkward texts,
 * and the adversarial base a single mail of a wanted size. Every random choice comes from an Rng
 * passed along by pointer, so adding, removing or reordering a draw changes the bytes that follow.
 * Each base that was opened ends in Finish, which closes it and fills in the report.
 */
#include <cstdio>
#include <vector>

#include "tools/kvgen/gen.h"
#include "tools/kvgen/gen_internal.h"

namespace {

// The number of draws depends on the mix: kNone takes none and kRewriteAll one, while kRealistic
// draws a count only after its one-in-five chance came up. Two mixes with the same seed therefore
// differ in more than their headers.
int AttachHeaderCount(AttachMix mix, Rng* rng) {
  switch (mix) {
    case AttachMix::kRealistic: return Chance(rng, 1, 5) ? static_cast<int>(Between(rng, 1, 3)) : 0;
    case AttachMix::kRewriteAll: return static_cast<int>(Between(rng, 1, 3));
    case AttachMix::kNone: break;
  }
  return 0;
}

// Makes one draw per header, encoded with a chance of two in five, so the two counts add up to
// count. A count of 0 clears both and leaves the generator untouched.
void SplitHeaders(MailPlan* plan, int count, Rng* rng) {
  plan->plainHeaders = 0;
  plan->encodedHeaders = 0;
  for (int i = 0; i < count; ++i) {
    if (Chance(rng, 2, 5)) {
      ++plan->encodedHeaders;
    } else {
      ++plan->plainHeaders;
    }
  }
}

// The totals are read before the close, so they do not depend on what closing leaves in the
// writer. They are added to the report, which lets one report sum up several bases; a failed close
// adds nothing and sets only failedPath. A caller that stopped early on writer.failed comes here
// too, and the result of CloseBaseWriter decides.
bool Finish(BaseWriter* writer, const std::string& path, GenReport* report) {
  std::uint64_t mails = writer->mails;
  std::uint64_t bytes = writer->bytes;
  if (!CloseBaseWriter(writer)) {
    report->failedPath = path;
    return false;
  }
  report->bases += 1;
  report->mails += mails;
  report->bytes += bytes;
  return true;
}

std::string Line(const std::string& s) { return s + "\r\n"; }

std::string Header(const std::string& value) { return "X-Content-File: " + value + "\r\n"; }

std::string Encoded(const std::string& path, const char* charset = "utf-8") {
  std::string word;
  AppendEncodedWord(&word, path, charset);
  return word;
}

std::string WithNul(const std::string& before, const std::string& after) {
  std::string text = before;
  // The NUL is pushed as a character because appending the literal "\0" would add nothing: a C
  // string ends there.
  text.push_back('\0');
  text.append(after);
  return text;
}

}  // namespace

bool GenerateBase(const std::string& path, const BaseShape& shape, GenReport* report) {
  // The pool lives here and is lent to WriteSampleBase by pointer for the length of the call.
  TextPool pool = MakeTextPool(shape.seed);
  SampleBaseStyle style;
  style.pool = &pool;
  return WriteSampleBase(path, shape, style, report);
}

// Needs style.pool to be set, as it is dereferenced without a test; style.owner may be null.
bool WriteSampleBase(const std::string& path, const BaseShape& shape, const SampleBaseStyle& style, GenReport* report) {
  Rng rng = MakeRng(shape.seed, 1);
  const TextPool& pool = *style.pool;
  // A person is drawn only when the style names no owner, so naming one shifts all later draws.
  const Person& owner = style.owner != nullptr ? *style.owner : PickPerson(&rng);
  static const std::int32_t kHeaderSizes[] = {256, 512, 1024, 2048, 3072};
  std::int32_t headerSize = kHeaderSizes[Below(&rng, 5)];
  BaseWriter writer;
  if (!OpenBaseWriter(&writer, path, headerSize)) {
    report->failedPath = path;
    return false;
  }
  std::uint16_t id = static_cast<std::uint16_t>(Between(&rng, 1, 900));
  std::uint32_t received = 0x3C000000u + Below(&rng, 0x08000000u);
  bool bigPending = shape.bigMail != 0;
  // Counts ordinary mails only; the big mail comes on top of shape.mails.
  std::uint64_t made = 0;
  std::string text;
  text.reserve(shape.maxText + 4096);
  MailPlan plan;
  plan.owner = &owner;
  for (;;) {
    bool big = false;
    if (shape.bytes == 0) {
      // With mails = 100 the big mail follows the first 50 and 50 more come after it, 101 in all.
      // With mails = 0 it is still written, alone, because it is tested before the end of the
      // loop.
      big = bigPending && made == shape.mails / 2;
      if (!big && made >= shape.mails) break;
    } else {
      // A mail takes 48 bytes besides its text. Stopping here when not even those fit also keeps
      // the unsigned subtraction for left, further down, from wrapping.
      if (writer.bytes + 48 > shape.bytes) break;
      // The big mail goes where the other mails before it weigh as much as those after it.
      std::uint64_t bigBytes = 48 + static_cast<std::uint64_t>(shape.bigMail);
      // For bytes = 1000000 and bigMail = 99952 the big mail weighs 100000, so it is due once
      // 450000 bytes are written. A big mail as large as the whole base or larger makes the
      // threshold 0 and comes first.
      big = bigPending && writer.bytes >= (shape.bytes - (bigBytes < shape.bytes ? bigBytes : shape.bytes)) / 2;
    }
    plan.sent = style.folder == FolderKind::kSent    ? true
                : style.folder == FolderKind::kInbox ? false
                                                     : Chance(&rng, 1, 3);
    plan.id = id;
    plan.received = received;
    if (big) {
      plan.textSize = shape.bigMail;
      // The big mail gets one to three headers under kRealistic as well, without the one-in-five
      // chance; only kNone leaves it bare.
      SplitHeaders(&plan, shape.mix == AttachMix::kNone ? 0 : static_cast<int>(Between(&rng, 1, 3)), &rng);
    } else {
      plan.textSize = Between(&rng, shape.minText, shape.maxText);
      if (shape.bytes != 0) {
        // Let the last mail take up the rest, so that the base ends exactly at shape.bytes.
        std::uint64_t left = shape.bytes - writer.bytes - 48;
        // The remainder must hold another mail of 48 + minText bytes, or this mail takes it all.
        // With left = 3000 and minText = 1024, a drawn size of 2500 leaves 500, less than 1072, so
        // the size becomes 3000; a drawn 1500 stays and another mail follows. The first test must
        // stand before the second, whose unsigned subtraction would wrap.
        if ((plan.textSize > left || left - plan.textSize < 48 + shape.minText) && left <= 0xFFFFFFFFull) {
          plan.textSize = left;
        }
      }
      // These draws are made for the demo too, although it replaces the counts just below;
      // skipping them there would change the text that follows.
      SplitHeaders(&plan, AttachHeaderCount(shape.mix, &rng), &rng);
      if (style.demo) {
        // In every three mails: one plain and one encoded path, none, one plain and two encoded.
        static const int kPlain[3] = {1, 0, 1};
        static const int kEncoded[3] = {1, 0, 2};
        plan.plainHeaders = kPlain[made % 3];
        plan.encodedHeaders = kEncoded[made % 3];
      }
    }
    BuildMailText(&text, plan, pool, &rng);
    MailFields fields = PlausibleFields(&rng, id, received, plan.plainHeaders + plan.encodedHeaders > 0);
    WriteMail(&writer, text, fields);
    // No further mail is tried after a failed write; Finish still closes the writer.
    if (writer.failed) break;
    id = static_cast<std::uint16_t>(id + Between(&rng, 1, 3));
    // The id wraps at 16 bits and 0 is skipped: 65534 + 2 becomes 0 and then 1. Ids are therefore
    // not unique in a very long base.
    if (id == 0) id = 1;
    // The next mail comes between one minute and three days later, counted in seconds.
    received += Between(&rng, 60, 3 * 86400);
    if (big) {
      bigPending = false;
    } else {
      ++made;
    }
  }
  return Finish(&writer, path, report);
}

bool GenerateEdgeBase(const std::string& path, GenReport* report) {
  // The seed is fixed and the texts below are literal, so the generator only serves
  // PlausibleFields. The position of a text in the list matters: it sets the mail's id and time,
  // and the first seven also get special field values. New texts belong after those seven and
  // before the last mail.
  Rng rng = MakeRng(0xED6E, 2);
  std::vector<std::string> texts;
  const std::string kOld = "C:\\Old\\Attach\\";
  const std::string kLong = "C:\\Documents and Settings\\Ilse Brandt\\Application Data\\Kelvane\\Mail\\Attach\\";

  // Unchanged mails: no header that counts.
  texts.push_back(Line("From: \"Marta Lindqvist\" <marta.lindqvist@example.org>") +
                  Line("Subject: no attachment headers") + Line("") + Line("Just a note, nothing attached."));
  texts.push_back(Line("Subject: header names that do not count") + Line("x-content-file: " + kOld + "lower.doc") +
                  Line("X-CONTENT-FILE: " + kOld + "upper.doc") + Line("X-Content-File " + kOld + "nocolon.doc") +
                  Line("") + Line("Body."));
  texts.push_back(WithNul(Line("Subject: NUL before the header") + Line("") + "Text before the NUL.",
                          Header(kOld + "hidden.doc") + Line("More text after the NUL.")));
  // The classic mail: one plain and one encoded header.
  texts.push_back(Line("Subject: Report") + Header(kOld + "report.doc") +
                  Header("=?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=") + Line("") + Line("See attached."));
  // Plain values.
  texts.push_back(Header(kLong + "first.doc") + Line("Subject: header at the very start of the text") + Line("") +
                  Line("Body."));
  texts.push_back(Line("Subject: plain values without backslash") + Header("report.doc") +
                  Header("C:/Old/Attach/memo.txt") + Line("") + Line("Body."));
  texts.push_back(Line("Subject: value after two blanks") + "X-Content-File:  " + kOld + "spaced.doc\r\n" + Line("") +
                  Line("Body."));
  // Encoded values.
  texts.push_back(Line("Subject: encoded paths, the last one on the last line") + Line("") + Line("Body.") +
                  Header(Encoded(kOld + "r\xC3\xA9sum\xC3\xA9.doc")) +
                  Header(Encoded(kLong + "\xC3\x9C"
                                         "bersicht Q3.xls")));
  texts.push_back(Line("Subject: encoded names without backslash") + Header("=?utf-8?B?cGxhbi5wZGY=?=") +
                  Header(Encoded("C:x.pdf")) + Header(Encoded("")) + Line("") + Line("Body."));
  // The directory parts here are a lone backslash and "A:\", one and three characters long,
  // against the 14 of kOld.
  texts.push_back(Line("Subject: encoded path with a short directory") + Header(Encoded("\\a.pdf")) +
                  Header(Encoded("A:\\b.doc")) + Line("") + Line("Body."));
  texts.push_back(Line("Subject: text before the encoded word") + Header("name=" + Encoded(kOld + "named.doc")) +
                  Header("\"" + Encoded(kOld + "quoted.doc", "UTF-8") + "\"") + Line("") + Line("Body."));
  // The bytes of this name are not valid UTF-8, so the character set label must not be ignored.
  texts.push_back(Line("Subject: encoded word in another character set") +
                  Header(Encoded(kOld + "\xEE\xF2\xF7\xE5\xF2.doc", "windows-1251")) + Line("") + Line("Body."));
  // No blank after the colon, only.
  texts.push_back(Line("Subject: no blank after the colon") + Line("X-Content-File:" + kOld + "tight.doc") + Line("") +
                  Line("Body."));
  // NUL after a header: the rewritten text ends at the NUL.
  texts.push_back(WithNul(Line("Subject: NUL after the header") + Header(kOld + "before.doc") + Line("") + "Body",
                          Header(kOld + "after.doc") + Line("Tail after the NUL.")));
  // Values that end the text without "\r\n".
  texts.push_back(Line("Subject: last plain value without line end") + Line("") + Line("Body.") +
                  "X-Content-File: " + kOld + "last.doc");
  texts.push_back(Line("Subject: last encoded value without line end") + Line("") + Line("Body.") +
                  "X-Content-File: " + Encoded(kOld + "last.pdf"));
  // Malformed encoded words.
  std::string open = Encoded(kOld + "open.doc");
  // Cuts off the closing "?=" of the encoded word.
  open.resize(open.size() - 2);
  texts.push_back(Line("Subject: encoded word without end") + Header(open) + Line("") + Line("Body."));
  // The only "?=" stands before "?B?", so a search for the end that starts at the front of the
  // value would find one lying before the data.
  texts.push_back(Line("Subject: ?B? after ?=") + Header("=?utf-8?Q?x?= ?B?" + Base64Text(kOld + "order.doc")) +
                  Line("") + Line("Body."));
  texts.push_back(Line("Subject: lower-case b and Q encoding") +
                  Header("=?utf-8?b?" + Base64Text(kOld + "lower-b.doc") + "?=") +
                  Header("=?utf-8?Q?report=5Fq.doc?=") + Line("") + Line("Body."));
  // Encoded words that join the first one, and what follows them.
  texts.push_back(Line("Subject: two encoded words in one value") +
                  Header(Encoded(kOld + "first part ") + " " + Encoded("of the name.doc")) + Line("") + Line("Body."));
  {
    // The 109 bytes are cut into 40, 41 and 28, with the last backslash in the second piece, so no
    // single word holds the whole directory. None of these lengths is a multiple of three, so each
    // word's base64 ends in padding and the words cannot be joined before decoding. The label's
    // case and the blanks between the words differ on purpose.
    const std::string folded = kLong + "Quarterly report for the board.doc";
    texts.push_back(Line("Subject: a long name folded into three words") +
                    Header(Encoded(folded.substr(0, 40)) + " " + Encoded(folded.substr(40, 41), "UTF-8") + "\t  " +
                           Encoded(folded.substr(81))) +
                    Line("") + Line("Body."));
  }
  // Each header breaks the run of joined words differently: by plain text, by another character
  // set between two utf-8 words, by a Q word, and by a missing blank followed by a word cut off
  // after 12 characters.
  texts.push_back(Line("Subject: what follows the encoded words stays") +
                  Header(Encoded(kOld + "sized.doc") + "; size=1234") +
                  Header(Encoded(kOld + "two") + " " + Encoded(" charsets.doc") + " " + Encoded("other.doc", "koi8-r") +
                         " " + Encoded("again.doc")) +
                  Header(Encoded(kOld + "q.doc") + " =?utf-8?Q?q=2Edoc?= =?utf-8?b?" + Base64Text("b.doc") + "?=") +
                  Header(Encoded(kOld + "tight") + Encoded(".doc") + " " + Encoded("open.doc").substr(0, 12)) +
                  Line("") + Line("Body."));
  texts.push_back(Line("Subject: character sets that join nothing") +
                  Header(Encoded(kOld + "empty.doc", "") + " " + Encoded("more.doc", "")) +
                  Header("x?B?" + Base64Text(kOld + "bare.doc") + "?= " + Encoded("more.doc")) + Line("") +
                  Line("Body."));
  // Headers inside lines, quoted and forwarded.
  texts.push_back(Line("Subject: Fwd: headers inside lines") + Line("") +
                  Line("The old file was X-Content-File: " + kOld + "mid.doc") +
                  Line("> X-Content-File: " + Encoded(kOld + "quoted.pdf")) +
                  Line("> > X-Content-File: D:\\Mail\\Old\\Attach\\deep.txt") + Line("End."));
  // An empty value and a value ended by a bare line feed.
  texts.push_back(Line("Subject: empty value") + Header("") + Line("") + Line("Body."));
  // Written without Header, which would end the value at once with "\r\n". Here the value runs
  // over the bare line feeds to the end of the next line.
  texts.push_back(Line("Subject: bare line feed") + "X-Content-File: " + kOld + "lf.doc\nX-Other: runs on\n" +
                  Line("still the same value") + Line("") + Line("Body."));
  // A mail with size 0.
  texts.push_back(std::string());
  // Many headers in one mail.
  {
    std::string many = Line("Subject: many headers");
    char name[32];
    for (int i = 0; i < 300; ++i) {
      std::snprintf(name, sizeof name, "file%03d.dat", i);
      // Cycles through five forms, 60 headers of each. For i = 7 the remainder is 2, which gives
      // the bare plain name "file007.dat".
      switch (i % 5) {
        case 0: many += Header(kOld + name); break;
        case 1: many += Header(Encoded(kLong + name)); break;
        case 2: many += Header(name); break;
        case 3: many += Header(Encoded(name)); break;
        default: many += Header("D:\\Mail\\Old\\Attach\\" + std::string(name)); break;
      }
    }
    texts.push_back(many + Line("") + Line("Body."));
  }
  // A last unchanged mail with bytes after a NUL.
  texts.push_back(WithNul(Line("Subject: the last mail") + Line("") + Line("Nothing attached."), "trailing bytes"));

  BaseWriter writer;
  if (!OpenBaseWriter(&writer, path, 1024)) {
    report->failedPath = path;
    return false;
  }
  std::uint32_t received = 0x43B8C3A0u;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::uint16_t id = static_cast<std::uint16_t>(100 + 7 * i);
    // This is a plain search for the name, looser than a header search: it also finds the name
    // without a colon in the second mail and the one behind the NUL in the third.
    MailFields fields = PlausibleFields(&rng, id, received, texts[i].find("X-Content-File") != std::string::npos);
    // Header field values at their limits, spread over the first mails.
    if (i == 0) fields.flags = 0xFF;
    // The special values replace fields after PlausibleFields has made its draws, so the later
    // mails are not affected by them. The running received is left alone as well.
    if (i == 1) fields.received = 0xFFFFFFFFu;
    if (i == 2) fields.id = 0x1234;
    if (i == 3) fields.colorGroup = 0xABCDEFu;
    if (i == 4) fields.priority = 5;
    if (i == 5) fields.priority = -4;
    // 261 is 256 + 5, so its low byte equals the priority of the mail with index 4; a reader that
    // kept one byte only would mix them up.
    if (i == 6) fields.priority = 261;
    WriteMail(&writer, texts[i], fields);
    // The gaps grow with the index (3600, 3697, 3794 and so on), so no two neighbouring mails are
    // equally far apart.
    received += 3600 + 97 * static_cast<std::uint32_t>(i);
  }
  return Finish(&writer, path, report);
}

// Fills one mail with whole lines of the chosen kind and pads the rest up to mailBytes. The
// padding holds no carriage return, line feed or backslash, so it does not undo what the kind
// promises. A mailBytes smaller than the subject line adds neither lines nor padding, and the text
// stays longer than asked.
bool GenerateAdversarialBase(const std::string& path, AdversarialKind kind, std::uint32_t mailBytes,
                             GenReport* report) {
  Rng rng = MakeRng(0xAD5E, 3);
  std::string text;
  text.reserve(static_cast<std::size_t>(mailBytes) + 128);
  // Appends the lines line(0), line(1), ... for as long as they fit in mailBytes.
  auto fillWith = [&](auto line) {
    for (std::uint32_t n = 0;; ++n) {
      const std::string next = line(n);
      // Stops at the first line that does not fit. A line must not be empty, or this loop would
      // not end.
      if (text.size() + next.size() > mailBytes) break;
      text.append(next);
    }
  };
  // prefix, n in six digits, suffix.
  auto numbered = [](const char* prefix, std::uint32_t n, const char* suffix) {
    char digits[16];
    // Six digits keep the lines equally long up to n = 999999; larger numbers only widen them, and
    // the buffer holds any 32-bit value.
    std::snprintf(digits, sizeof digits, "%06u", n);
    return prefix + std::string(digits) + suffix;
  };
  switch (kind) {
    case AdversarialKind::kNoCrlf:
      text = "Subject: no carriage returns\n\n";
      fillWith([&](std::uint32_t n) { return numbered("X-Content-File: C:\\Old\\Attach\\f", n, ".doc\n"); });
      break;
    case AdversarialKind::kNoBackslash:
      text = "Subject: values without backslash\r\n";
      fillWith([&](std::uint32_t n) { return numbered("X-Content-File: file", n, ".doc\r\n"); });
      break;
    case AdversarialKind::kEncodedWords:
      text = "Subject: encoded words\r\n";
      fillWith([&](std::uint32_t n) {
        const char* dir = "C:\\Documents and Settings\\Oskar\\Application Data\\Kelvane\\Attach\\f";
        return Header(Encoded(numbered(dir, n, ".pdf")));
      });
      break;
    case AdversarialKind::kOneValue:
      text = "Subject: one value to the end\n\n";
      // Unlike kNoCrlf the values hold no backslash, so a search for either mark runs to the end
      // of the text.
      fillWith([&](std::uint32_t n) { return numbered("X-Content-File: file", n, ".doc\n"); });
      break;
    case AdversarialKind::kOrdinary: {
      TextPool pool = MakeTextPool(0xAD5E);
      MailPlan plan;
      plan.owner = &PickPerson(&rng);
      plan.plainHeaders = 1;
      plan.encodedHeaders = 1;
      plan.textSize = mailBytes;
      // PlausibleFields gets the same value below, just as WriteSampleBase gives one received to
      // both the text and the fields.
      plan.received = 0x45000000u;
      BuildMailText(&text, plan, pool, &rng);
      break;
    }
  }
  // Pad to the wanted size with text that adds no line end of its own kind.
  static const char kPad[] = "padding without any header ";
  while (text.size() < mailBytes) text.push_back(kPad[text.size() % (sizeof kPad - 1)]);

  BaseWriter writer;
  if (!OpenBaseWriter(&writer, path, 512)) {
    report->failedPath = path;
    return false;
  }
  WriteMail(&writer, text, PlausibleFields(&rng, 1, 0x45000000u, true));
  return Finish(&writer, path, report);
}
