// Micro-benchmarks in bytes per second: Crc32String, Base64Encode and
// Base64Decode, FindText and RewriteAttachmentHeaders on typical mails (the
// realistic and the all-rewritten mix of kvgen) and on the adversarial
// single mails (headers without "\r\n", values without a backslash,
// thousands of encoded words, and an ordinary mail of the same size).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/crc32.h"
#include "msgbase/message_base.h"
#include "msgbase/rewrite.h"
#include "platform/alloc.h"
#include "platform/stream.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAttachDir[] = "D:\\Mail\\Box\\Attach";

// The mails of a generated base, read with the record reader; owned here.
struct Mails {
  std::vector<MailRecord*> records;
  std::uint64_t bytes = 0;
};

fs::path ScratchFile(const std::string& name) { return fs::temp_directory_path() / ("kvfix-micro-" + name); }

// Reads every mail of the base at path (the reader's end line is printed
// once per base while the benchmarks are set up).
Mails ReadMails(const fs::path& path) {
  Mails mails;
  std::FILE* in = OpenForReading(path.string().c_str());
  if (in == nullptr) return mails;
  unsigned char sizeBytes[4];
  if (IsMessageBase(in) && std::fread(sizeBytes, 1, 4, in) == 4 && SeekStream(in, ReadUInt32LE(sizeBytes)) == 0) {
    while (MailRecord* record = ReadMailRecord(in)) {
      mails.bytes += record->info.size;
      mails.records.push_back(record);
    }
  }
  std::fclose(in);
  fs::remove(path);
  return mails;
}

const Mails& TypicalMails(AttachMix mix) {
  static Mails realistic, rewriteAll;
  Mails& mails = mix == AttachMix::kRealistic ? realistic : rewriteAll;
  if (mails.records.empty()) {
    BaseShape shape;
    shape.seed = 7;
    shape.mails = 400;
    shape.mix = mix;
    GenReport report;
    const fs::path path = ScratchFile(mix == AttachMix::kRealistic ? "realistic.kvb" : "rewrite-all.kvb");
    if (GenerateBase(path.string(), shape, &report)) mails = ReadMails(path);
  }
  return mails;
}

const Mails& AdversarialMail(AdversarialKind kind, std::uint32_t bytes) {
  static std::vector<std::pair<std::pair<int, std::uint32_t>, Mails>> made;
  for (auto& entry : made) {
    if (entry.first == std::make_pair(static_cast<int>(kind), bytes)) return entry.second;
  }
  GenReport report;
  const fs::path path = ScratchFile("adversarial.kvb");
  Mails mails;
  if (GenerateAdversarialBase(path.string(), kind, bytes, &report)) mails = ReadMails(path);
  made.emplace_back(std::make_pair(static_cast<int>(kind), bytes), std::move(mails));
  return made.back().second;
}

// Rewrites every mail once per iteration.
void RewriteAll(benchmark::State& state, const Mails& mails) {
  if (mails.records.empty()) {
    state.SkipWithError("no mails");
    return;
  }
  for (auto _ : state) {
    for (MailRecord* record : mails.records) {
      HeapPtr<char> newText;
      RewriteOutcome outcome = RewriteAttachmentHeaders(record, kAttachDir, &newText);
      benchmark::DoNotOptimize(outcome);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mails.bytes));
}

void BM_RewriteTypical(benchmark::State& state) {
  RewriteAll(state, TypicalMails(state.range(0) == 0 ? AttachMix::kRealistic : AttachMix::kRewriteAll));
}
BENCHMARK(BM_RewriteTypical)->ArgName("allRewritten")->Arg(0)->Arg(1);

void BM_RewriteAdversarial(benchmark::State& state) {
  RewriteAll(state,
             AdversarialMail(static_cast<AdversarialKind>(state.range(0)), static_cast<std::uint32_t>(state.range(1))));
}
// kind: 0 no "\r\n", 1 no backslash, 2 encoded words, 3 one value to the end, 4 ordinary.
BENCHMARK(BM_RewriteAdversarial)->ArgNames({"kind", "bytes"})->ArgsProduct({{0, 1, 2, 3, 4}, {1 << 20, 4 << 20}});

void BM_Crc32Typical(benchmark::State& state) {
  const Mails& mails = TypicalMails(AttachMix::kRewriteAll);
  for (auto _ : state) {
    for (const MailRecord* record : mails.records) benchmark::DoNotOptimize(Crc32String(CrcInitial, record->text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mails.bytes));
}
BENCHMARK(BM_Crc32Typical);

void BM_Crc32Long(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(1 + (i * 131) % 255);
  for (auto _ : state) benchmark::DoNotOptimize(Crc32String(CrcInitial, text.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Crc32Long)->Arg(1 << 20);

// A path as the rewriting encodes it, and a long block of bytes.
std::string SampleData(std::int64_t length) {
  const std::string path = "D:\\Mail\\Box\\Attach\\Quarterly report (final) 2024.pdf";
  std::string data;
  while (data.size() < static_cast<std::size_t>(length)) data += path;
  data.resize(static_cast<std::size_t>(length));
  return data;
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string data = SampleData(state.range(0));
  std::vector<char> out(data.size() * 4 / 3 + 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Base64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                                          static_cast<std::uint32_t>(data.size()), out.data(),
                                          static_cast<std::uint32_t>(out.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(52)->Arg(64 << 10);

void BM_Base64Decode(benchmark::State& state) {
  const std::string data = SampleData(state.range(0));
  std::vector<char> text(data.size() * 4 / 3 + 8);
  Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<std::uint32_t>(data.size()),
               text.data(), static_cast<std::uint32_t>(text.size()));
  const std::size_t textLength = std::strlen(text.data());
  std::vector<unsigned char> out(data.size() + 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Base64Decode(text.data(), out.data(), static_cast<std::uint32_t>(out.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textLength));
}
BENCHMARK(BM_Base64Decode)->Arg(52)->Arg(64 << 10);

// FindText over whole texts in which the pattern does not occur: the
// typical mails of the realistic mix without attachment headers, and texts
// made of near misses (every offset starts like the pattern).
void BM_FindTextTypical(benchmark::State& state) {
  const Mails& mails = TypicalMails(AttachMix::kRealistic);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (const MailRecord* record : mails.records) benchmark::DoNotOptimize(FindText(record->text, "X-Content-File:"));
  }
  for (const MailRecord* record : mails.records) bytes += std::strlen(record->text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FindTextTypical);

void BM_FindTextNearMisses(benchmark::State& state) {
  // kind 0: "X-Content-File" without the colon, over and over; kind 1: "\r" without "\n".
  const std::string unit = state.range(0) == 0 ? "X-Content-File " : "\r";
  const char* pattern = state.range(0) == 0 ? "X-Content-File:" : "\r\n";
  std::string text;
  while (text.size() < (1u << 20)) text += unit;
  for (auto _ : state) benchmark::DoNotOptimize(FindText(text.c_str(), pattern));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindTextNearMisses)->ArgName("crlf")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
