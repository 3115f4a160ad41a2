#include "tests/support/reference_rewrite.h"

#include <cstdint>

#include "codec/base64.h"

namespace {

// The allocation lines print their sizes with "%d", as a 32-bit int.
std::string AllocLine(std::int64_t size, const char* buffer) {
  return "Can't alloc " + std::to_string(static_cast<int>(size)) + " bytes for " + buffer + "\n";
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The character set of the first encoded word, whose "?B?" is at b: the text
// between the last "=?" wholly before b and b; empty when there is none.
std::string FirstCharset(const std::string& value, std::size_t b) {
  if (b < 2) return "";
  const std::size_t open = value.rfind("=?", b - 2);
  if (open == std::string::npos) return "";
  const std::string charset = value.substr(open + 2, b - open - 2);
  return charset.find('?') == std::string::npos ? charset : "";
}

// If an encoded word in charset follows at value[at] after one or more blanks
// or tabs, sets *base64 to its Base64 text, *at past its "?=" and returns true.
bool JoinedWord(const std::string& value, const std::string& charset, std::size_t* at, std::string* base64) {
  std::size_t i = value.find_first_not_of(" \t", *at);
  if (i == *at || i == std::string::npos) return false;
  const std::string head = "=?" + charset + "?B?";
  if (value.size() - i < head.size() || Lower(value.substr(i, head.size())) != Lower(head) ||
      value.compare(i + head.size() - 3, 3, "?B?") != 0) {
    return false;
  }
  i += head.size();
  const std::size_t stop =
      value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", i);
  if (stop == std::string::npos || value.compare(stop, 2, "?=") != 0) return false;
  *base64 = value.substr(i, stop - i);
  *at = stop + 2;
  return true;
}

}  // namespace

// The decisions taken for the cases with more than one sound answer: a value
// without "\r\n" runs to the end of the text, an encoded value whose Base64
// text has no end is kept as it stands, and the value copy is taken only for
// an encoded value that is rewritten. An encoded value takes in the words in
// its first word's character set that follow it after blanks or tabs; each is
// decoded by itself, the bytes are joined, and what follows the last of them
// is kept.
Expected Reference(const std::string& bytes, const std::string& dir) {
  Expected e;
  const std::string t(bytes.c_str());  // up to the first NUL
  if (t.find("X-Content-File:") == std::string::npos) return e;
  e.rewritten = true;
  e.allocLines.push_back("Fault! Can't alloc memory for tempMailContent\n");
  const std::int64_t d = static_cast<std::int64_t>(dir.size());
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
      const std::int64_t vl = static_cast<std::int64_t>(v);
      e.allocLines.push_back(AllocLine(vl + 1, "value copy"));
      e.allocLines.push_back(AllocLine(vl + 1, "Base64DecodedFilename"));
      e.allocLines.push_back(AllocLine((d + vl + 1) * 3 / 2, "Base64RecodedFilename"));
      e.allocLines.push_back(AllocLine(d + vl + 1, "Base64PrerecodedFilename"));
      e.allocLines.push_back(AllocLine(static_cast<std::int64_t>(base64.size()) + 5, "Base64 working copy"));
      std::vector<unsigned char> decoded(v + 1, 0);
      const std::int64_t first = Base64Decode(base64.c_str(), decoded.data(), static_cast<std::uint32_t>(v));
      std::size_t used = first > 0 ? static_cast<std::size_t>(first) : 0;
      const std::string charset = FirstCharset(value, b);
      std::size_t wordsEnd = q + 2;
      std::string more;
      while (!charset.empty() && JoinedWord(value, charset, &wordsEnd, &more)) {
        e.allocLines.push_back(AllocLine(static_cast<std::int64_t>(more.size()) + 5, "Base64 working copy"));
        const std::int64_t n = Base64Decode(more.c_str(), decoded.data() + used, static_cast<std::uint32_t>(v - used));
        if (n > 0) used += static_cast<std::size_t>(n);
      }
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
      e.text += value.substr(0, b + 3) + recoded.data() + "?=" + value.substr(wordsEnd);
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
