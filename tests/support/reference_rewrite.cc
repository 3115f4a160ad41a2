#include "tests/support/reference_rewrite.h"

#include <cstdint>

#include "codec/base64.h"

namespace {

std::string AllocLine(long size, const char* buffer) {
  return "Can't alloc " + std::to_string(size) + " bytes for " + buffer + "\n";
}

}  // namespace

// The decisions taken for the cases with more than one sound answer: a value
// without "\r\n" runs to the end of the text, an encoded value whose Base64
// text has no end is kept as it stands, and the value copy is taken only for
// an encoded value that is rewritten.
Expected Reference(const std::string& bytes, const std::string& dir) {
  Expected e;
  const std::string t(bytes.c_str());  // up to the first NUL
  if (t.find("X-Content-File:") == std::string::npos) return e;
  e.rewritten = true;
  e.allocLines.push_back("Fault! Can't alloc memory for tempMailContent\n");
  const long d = static_cast<long>(dir.size());
  std::size_t r = 0;
  for (;;) {
    const std::size_t p = t.find("X-Content-File: ", r);
    if (p == std::string::npos) break;
    e.text += t.substr(r, p + 16 - r);
    r = p + 16;
    const std::size_t crlf = t.find("\r\n", r);
    const std::size_t v = (crlf == std::string::npos ? t.size() : crlf) - r;
    const std::string value = t.substr(r, v);
    if (value.find("=?") != std::string::npos && value.find("?B?") != std::string::npos) {
      const std::size_t b = value.find("?B?");
      const std::size_t q = value.find("?=");
      if (q == std::string::npos || b + 3 > q) continue;  // kept; r stays at the value
      const std::string base64 = value.substr(b + 3, q - b - 3);
      const long vl = static_cast<long>(v);
      e.allocLines.push_back(AllocLine(vl + 1, "value copy"));
      e.allocLines.push_back(AllocLine(vl + 1, "Base64DecodedFilename"));
      e.allocLines.push_back(AllocLine((d + vl + 1) * 3 / 2, "Base64RecodedFilename"));
      e.allocLines.push_back(AllocLine(d + vl + 1, "Base64PrerecodedFilename"));
      e.allocLines.push_back(AllocLine(static_cast<long>(base64.size()) + 5, "Base64 working copy"));
      std::vector<unsigned char> decoded(v + 1, 0);
      Base64Decode(base64.c_str(), decoded.data(), static_cast<std::uint32_t>(v));
      std::size_t start = 0;
      for (std::size_t i = v; i-- > 0;) {
        if (decoded[i] == '\\') {
          start = i;
          break;
        }
      }
      const std::string path = dir + reinterpret_cast<const char*>(decoded.data() + start);
      std::vector<char> recoded(static_cast<std::size_t>((d + vl + 1) * 3 / 2), 0);
      Base64Encode(reinterpret_cast<const unsigned char*>(path.data()), static_cast<std::uint32_t>(path.size()),
                   recoded.data(), static_cast<std::uint32_t>(recoded.size()));
      e.text += value.substr(0, b + 3) + recoded.data() + "?=";
      r += v;
    } else {
      e.text += dir;
      const std::size_t k = value.rfind('\\');
      if (k != std::string::npos) r += k;
    }
  }
  e.text += t.substr(r);
  return e;
}

