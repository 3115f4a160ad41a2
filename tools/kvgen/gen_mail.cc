/*
 * Composes a single mail, both its text and its header fields, from small fixed tables and the
 * caller's Rng. BuildMailText writes the usual header lines, mixes in attachment headers whose
 * paths come from AppendOldPath, and pads with pool prose up to the planned size. PlausibleFields
 * draws flags, colour group and priority separately. PickPerson hands out references into the
 * people table, and BuildMailText relies on this when it compares people by address.
 */
#include <cstdio>
#include <cstring>

#include "tools/kvgen/gen_internal.h"

namespace {

// Every address needs an '@', because BuildMailText takes the Message-ID domain from the text
// after it. One account name contains a space, so some generated paths do too.
const Person kPeople[] = {
    {"Marta Lindqvist", "marta.lindqvist@example.org", "Marta"},
    {"Jonas Pereira", "jpereira@example.net", "jonas"},
    {"Ilse Brandt", "ilse.brandt@example.com", "Ilse Brandt"},
    {"Tomasz Wren", "t.wren@example.org", "Tomasz"},
    {"Ayla Demir", "ayla@example.net", "Owner"},
    {"Kofi Mensah", "kofi.mensah@example.com", "kmensah"},
    {"Rhea Castellan", "rhea@example.org", "Administrator"},
    {"Oskar Vidal", "oskar.vidal@example.net", "Oskar"},
};
constexpr std::uint32_t kPeopleCount = sizeof kPeople / sizeof kPeople[0];

// File names beyond ASCII, as UTF-8 bytes; only ever written encoded.
const char* const kUtf8Names[] = {
    "\xC3\x9C"
    "bersicht Q3.xls",                                       // Übersicht Q3.xls
    "r\xC3\xA9sum\xC3\xA9.doc",                              // résumé.doc
    "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.doc",          // отчёт.doc
    "\xE5\xB9\xB4\xE5\xBA\xA6\xE8\xA8\x88\xE7\x94\xBB.pdf",  // 年度計画.pdf
    "Stra\xC3\x9F"
    "enkarte.png",  // Straßenkarte.png
};
constexpr std::uint32_t kUtf8NameCount = sizeof kUtf8Names / sizeof kUtf8Names[0];

const char* const kSubjects[] = {
    "Report for the board", "Re: Budget figures",  "Photos from the trip", "Fwd: Signed contract",
    "Invoice 2006-114",     "Garden club minutes", "Re: Re: Schedule",     "Server backup finished",
    "Travel plans changed", "Notes from our call", "Order shipped",        "Fwd: Agenda items",
};
constexpr std::uint32_t kSubjectCount = sizeof kSubjects / sizeof kSubjects[0];

// Starts with Thursday because 1 January 1970 was one, so the day count modulo 7 is the index.
const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends "Date: ..." for seconds since 1970 (UTC shown as +0100 local time).
void AppendDateLine(std::string* out, std::uint32_t received) {
  std::uint32_t local = received + 3600;
  std::int64_t days = local / 86400;
  std::uint32_t secs = local % 86400;
  // Civil date from a day count (proleptic Gregorian calendar).
  std::int64_t z = days + 719468;
  // The shift by 719468 counts days from 1 March of year 0, which puts the leap day at the end of
  // each counted year. An era is 400 years, or 146097 days.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For day 0 of 1970, doe is 135080, yoe 369 and
  // doy 306.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them from March on span 153 days. A doy of 306 gives
  // mp 10, day 1 and month 1.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, hence the extra
  // one: 369 + 4 * 400 + 1 = 1970.
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char line[96];
  std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02u:%02u:%02u +0100\r\n", kDays[days % 7],
                static_cast<int>(day), kMonths[month - 1], static_cast<int>(year), secs / 3600, secs / 60 % 60,
                secs % 60);
  out->append(line);
}

void AppendAddressLine(std::string* out, const char* name, const Person& person) {
  out->append(name);
  out->append(": \"");
  out->append(person.name);
  out->append("\" <");
  out->append(person.address);
  out->append(">\r\n");
}

}  // namespace

// The extern declaration in gen_internal.h gives this const array external linkage; without it in
// view the array would be local to this file.
const char* const kAttachNames[] = {
    "report.doc",    "plan.pdf",        "Invoice 2006-114.pdf", "photo_023.jpg",
    "budget Q3.xls", "contract_v2.doc", "scan0001.tif",         "presentation.ppt",
    "notes.txt",     "map.png",         "archive.zip",          "minutes-march.rtf",
};
const int kAttachNameCount = sizeof kAttachNames / sizeof kAttachNames[0];

const Person& PickPerson(Rng* rng) { return kPeople[Below(rng, kPeopleCount)]; }

// Picks one of five directories with equal chance, then a file name. The extra draw for a UTF-8
// name happens only when utf8Names is set, so the flag also shifts all later draws from the same
// Rng.
void AppendOldPath(std::string* out, Rng* rng, const Person& owner, bool utf8Names) {
  switch (Below(rng, 5)) {
    case 0:
      out->append("C:\\Documents and Settings\\");
      out->append(owner.windowsUser);
      out->append("\\Application Data\\Kelvane\\Mail\\Attach\\");
      break;
    case 1: out->append("D:\\Mail\\Old\\Attach\\"); break;
    case 2: out->append("C:\\Program Files\\Kelvane\\Mail\\Attach\\"); break;
    case 3:
      out->append("E:\\Backup\\Kelvane\\");
      out->append(owner.windowsUser);
      out->append("\\Attach\\");
      break;
    default:
      out->append("C:\\Documents and Settings\\");
      out->append(owner.windowsUser);
      out->append("\\Local Settings\\Application Data\\Kelvane\\Attach\\");
      break;
  }
  if (utf8Names && Chance(rng, 1, 3)) {
    out->append(kUtf8Names[Below(rng, kUtf8NameCount)]);
  } else {
    out->append(kAttachNames[Below(rng, static_cast<std::uint32_t>(kAttachNameCount))]);
  }
}

void BuildMailText(std::string* out, const MailPlan& plan, const TextPool& pool, Rng* rng) {
  out->clear();
  // plan.owner must not be null. It should come from PickPerson, since the test below finds a
  // clash only between pointers into the same table.
  const Person& owner = *plan.owner;
  const Person* other = &PickPerson(rng);
  // Nobody writes to themselves: a clash moves on to the next person, and the last entry wraps to
  // the first.
  if (other == &owner) other = &kPeople[(other - kPeople + 1) % kPeopleCount];
  const Person& from = plan.sent ? owner : *other;
  const Person& to = plan.sent ? *other : owner;
  AppendAddressLine(out, "From", from);
  AppendAddressLine(out, "To", to);
  out->append("Subject: ");
  out->append(kSubjects[Below(rng, kSubjectCount)]);
  out->append("\r\n");
  AppendDateLine(out, plan.received);
  char line[96];
  std::snprintf(line, sizeof line, "Message-ID: <%08X.%04X@%s>\r\n", static_cast<unsigned>(plan.received),
                static_cast<unsigned>(plan.id), std::strchr(from.address, '@') + 1);
  out->append(line);
  out->append("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n");
  int plain = plan.plainHeaders;
  int encoded = plan.encodedHeaders;
  std::string path;
  while (plain + encoded > 0) {
    // Shuffles the two kinds while keeping their counts exact. With 2 plain and 1 encoded left, an
    // encoded header comes next one time in three; once one kind runs out, the test always picks
    // the other.
    bool useEncoded = Below(rng, static_cast<std::uint32_t>(plain + encoded)) < static_cast<std::uint32_t>(encoded);
    path.clear();
    // Names beyond ASCII are allowed only in encoded headers, so plain ones stay ASCII.
    AppendOldPath(&path, rng, owner, useEncoded);
    out->append("X-Content-File: ");
    if (useEncoded) {
      AppendEncodedWord(out, path);
      --encoded;
    } else {
      out->append(path);
      --plain;
    }
    out->append("\r\n");
  }
  out->append("\r\n");
  if (out->size() > plan.textSize) {
    // Attachment headers are kept even when they overrun textSize, and the mail then has no body.
    if (plan.plainHeaders + plan.encodedHeaders > 0) return;
    out->clear();  // too short for header lines: the text is filler alone
    AppendFiller(out, pool, rng, plan.textSize);
    return;
  }
  std::uint64_t body = plan.textSize - out->size();
  // Two bytes are held back so the text closes with a line end: a body of 100 is 98 bytes of
  // filler and "\r\n". A body of 0 or 1 has no room for that.
  if (body >= 2) {
    AppendFiller(out, pool, rng, body - 2);
    out->append("\r\n");
  } else {
    AppendFiller(out, pool, rng, body);
  }
}

MailFields PlausibleFields(Rng* rng, std::uint16_t id, std::uint32_t received, bool hasAttachments) {
  MailFields f;
  f.id = id;
  f.received = received;
  unsigned flags = 0;
  if (Chance(rng, 1, 40)) flags |= 0x01;  // deleted
  if (Chance(rng, 4, 5)) flags |= 0x02;   // read
  if (Chance(rng, 1, 5)) flags |= 0x04;   // answered
  if (Chance(rng, 1, 20)) flags |= 0x08;  // parked
  if (hasAttachments) flags |= 0x10;
  // Drawn only for mails with attachments, so this bit never appears without 0x10.
  if (hasAttachments && Chance(rng, 1, 15)) flags |= 0x20;  // deleted attachments
  if (Chance(rng, 1, 10)) flags |= 0x40;                    // flagged
  if (Chance(rng, 1, 10)) flags |= 0x80;                    // forwarded
  f.flags = static_cast<unsigned char>(flags);
  f.colorGroup = Chance(rng, 7, 10) ? 0 : Between(rng, 1, 8);
  std::uint32_t p = Below(rng, 12);
  // One mail in twelve gets 5, one gets -4 and the other ten get 0.
  f.priority = p == 0 ? 5 : p == 1 ? -4 : 0;
  // Zero is listed three times to make it half of all draws.
  static const unsigned char kOpaque[] = {0x00, 0x00, 0x00, 0xA5, 0xFF, 0x01};
  f.opaque = kOpaque[Below(rng, sizeof kOpaque)];
  return f;
}
