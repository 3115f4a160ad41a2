// Writes the seed corpora of the fuzz targets from the project's generator:
//   make_seeds DIR
// makes DIR/copy_pass (small generated bases), DIR/rewrite (their mail texts
// behind a few attachment directories) and DIR/base64_decode (the Base64
// texts of their encoded words with a few capacities).
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tools/kvgen/gen.h"

namespace {

int written = 0;

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST; }

bool Put(const std::string& dir, const std::string& name, const std::string& bytes) {
  if (!WriteFileBytes(dir + "/" + name, bytes)) {
    std::fprintf(stderr, "make_seeds: cannot write %s/%s\n", dir.c_str(), name.c_str());
    return false;
  }
  ++written;
  return true;
}

// The mail texts of a well-formed generated base.
std::vector<std::string> MailTexts(const std::string& base) {
  std::vector<std::string> texts;
  if (base.size() < 8) return texts;
  std::size_t at = UInt32LEAt(base, 4);
  while (at + 48 <= base.size()) {
    const std::uint32_t size = UInt32LEAt(base, at + 36);
    if (base.size() - at - 48 < size) break;
    texts.push_back(base.substr(at + 48, size));
    at += 48 + size;
  }
  return texts;
}

// The Base64 texts of the encoded words ("?B?" to "?=") in a mail text.
std::vector<std::string> EncodedTexts(const std::string& text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while ((at = text.find("?B?", at)) != std::string::npos) {
    const std::size_t end = text.find("?=", at + 3);
    if (end == std::string::npos) break;
    found.push_back(text.substr(at + 3, end - at - 3));
    at = end;
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string copyDir = root + "/copy_pass";
  const std::string rewriteDir = root + "/rewrite";
  const std::string base64Dir = root + "/base64_decode";
  if (!MakeDir(root) || !MakeDir(copyDir) || !MakeDir(rewriteDir) || !MakeDir(base64Dir)) {
    std::fprintf(stderr, "make_seeds: cannot make the directories below %s\n", root.c_str());
    return 1;
  }

  // Small bases: the edge cases, a few generated ones and the adversarial
  // single-mail ones at a size that keeps the fuzzer fast.
  std::vector<std::string> bases;
  GenReport report;
  bool ok = GenerateEdgeBase(copyDir + "/edge.kvb", &report);
  bases.push_back(copyDir + "/edge.kvb");
  const AttachMix mixes[3] = {AttachMix::kRewriteAll, AttachMix::kRealistic, AttachMix::kNone};
  for (int i = 0; i < 3 && ok; ++i) {
    BaseShape shape;
    shape.seed = 11 + static_cast<std::uint64_t>(i);
    shape.mails = 4;
    shape.mix = mixes[i];
    shape.minText = 64;
    shape.maxText = 700;
    const std::string path = copyDir + "/generated-" + std::to_string(i) + ".kvb";
    ok = GenerateBase(path, shape, &report);
    bases.push_back(path);
  }
  const AdversarialKind kinds[] = {AdversarialKind::kNoCrlf, AdversarialKind::kNoBackslash,
                                   AdversarialKind::kEncodedWords, AdversarialKind::kOneValue,
                                   AdversarialKind::kOrdinary};
  for (int i = 0; i < static_cast<int>(sizeof kinds / sizeof kinds[0]) && ok; ++i) {
    const std::string path = copyDir + "/adversarial-" + std::to_string(i) + ".kvb";
    ok = GenerateAdversarialBase(path, kinds[i], 1500, &report);
    bases.push_back(path);
  }
  if (!ok) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", report.failedPath.c_str());
    return 1;
  }
  written += static_cast<int>(bases.size());

  // A base cut inside a mail and one whose block claims more than the file.
  const std::string edge = ReadFileBytes(bases[0]);
  ok = Put(copyDir, "cut.kvb", edge.substr(0, edge.size() * 2 / 3)) &&
       Put(copyDir, "short-block.kvb", BaseHeaderBytes(64).substr(0, 40));

  // Mail texts behind attachment directories; Base64 texts with capacities.
  const std::string dirs[3] = {"D:\\Mail\\Attach", "", "\\\\server\\share\\attach\\"};
  int textCount = 0;
  int wordCount = 0;
  for (const std::string& path : bases) {
    for (const std::string& text : MailTexts(ReadFileBytes(path))) {
      if (text.size() > 4096 || textCount >= 60) continue;
      const std::string dir = dirs[textCount % 3];
      ok = ok && Put(rewriteDir, "text-" + std::to_string(textCount), dir + std::string(1, '\0') + text);
      ++textCount;
      for (const std::string& word : EncodedTexts(text)) {
        if (wordCount >= 40) break;
        // A capacity byte that is exact, one short, and a 32-bit one.
        const std::size_t exact = word.size() * 3 / 4;
        std::string seed;
        if (wordCount % 3 == 2) {
          seed = std::string("\xF0\xFF\xFF\xFF\xFF", 5) + word;
        } else {
          const std::size_t capacity = wordCount % 3 == 0 ? exact : (exact > 0 ? exact - 1 : 0);
          seed = std::string(1, static_cast<char>(capacity < 0xF0 ? capacity : 0xEF)) + word;
        }
        ok = ok && Put(base64Dir, "word-" + std::to_string(wordCount), seed);
        ++wordCount;
      }
    }
  }
  if (!ok) return 1;
  std::printf("make_seeds: %d seed files below %s\n", written, root.c_str());
  return 0;
}
