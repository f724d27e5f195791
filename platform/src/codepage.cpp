/*
 * Converts text between a few code pages through iconv, and scans GBK text one character at a
 * time. convertText retries into a buffer that doubles in size until convertRaw stops reporting
 * E2BIG. convertTextInto converts once into caller storage and adds a NUL terminator. isValidUtf8
 * checks the same-page UTF-8 copy in both. The gbk helpers advance with gbkCharLength, so a trail
 * byte that equals an ASCII value is never taken as a match or a separator.
 */
#include "zvplat/codepage.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

#include <cstring>

namespace zvplat {

namespace {
// Maps each CodePage to the name iconv_open expects; a value outside the switch falls back to
// UTF-8.
const char* iconvName(CodePage cp) {
  switch (cp) {
    case CodePage::GBK: return "GBK";
    case CodePage::GB18030: return "GB18030";
    case CodePage::UTF8: return "UTF-8";
    case CodePage::UTF16LE: return "UTF-16LE";
  }
  return "UTF-8";
}
}  // namespace

namespace {
// Converts all of in into dst (cap bytes) with no allocation of its own.
// Returns 0, E2BIG when dst is too small, EILSEQ for invalid or truncated
// input, or -1 when the conversion is not available.
int convertRaw(std::string_view in, CodePage from, CodePage to, char* dst, size_t cap, size_t* used) {
  *used = 0;
  // iconv_open takes the target name first, then the source. A new descriptor on each call means
  // no shift state carries over from an earlier conversion.
  iconv_t cd = ::iconv_open(iconvName(to), iconvName(from));
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* out = dst;
  size_t outLeft = cap;
  int rc = 0;
  // Every iconv failure other than E2BIG is reported as EILSEQ, so input cut inside a character
  // (EINVAL) also ends up there.
  if (::iconv(cd, &src, &srcLeft, &out, &outLeft) == static_cast<size_t>(-1))
    rc = errno == E2BIG ? E2BIG : EILSEQ;
  else if (::iconv(cd, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1))  // flush shift state
    rc = errno == E2BIG ? E2BIG : EILSEQ;
  ::iconv_close(cd);
  *used = cap - outLeft;
  return rc;
}
}  // namespace

bool convertText(std::string_view in, CodePage from, CodePage to, std::string& out) {
  out.clear();
  if (from == to) {
    // With equal pages the bytes are copied unchanged; only UTF-8 is checked for validity.
    if (from == CodePage::UTF8 && !isValidUtf8(in)) return false;
    out.assign(in.data(), in.size());
    return true;
  }
  // Start at four output bytes per input byte plus 16; for example, 10 input bytes get 56 bytes.
  std::string result(in.size() * 4 + 16, '\0');
  while (true) {
    size_t used = 0;
    int rc = convertRaw(in, from, to, &result[0], result.size(), &used);
    if (rc == E2BIG) {
      // The partial output is discarded, and the retry converts the whole input again from its
      // start.
      result.assign(result.size() * 2, '\0');
      continue;
    }
    if (rc != 0) return false;
    result.resize(used);
    break;
  }
  out.swap(result);
  return true;
}

bool convertTextInto(std::string_view in, CodePage from, CodePage to, char* out, size_t cap, size_t* outLen) {
  *outLen = 0;
  if (!out || cap == 0) return false;
  size_t used = 0;
  bool ok;
  if (from == to) {
    // The copy must leave room for the terminator, so in.size() must be below cap; for example, 5
    // bytes need cap 6.
    ok = !(from == CodePage::UTF8 && !isValidUtf8(in)) && in.size() < cap;
    if (ok) std::memcpy(out, in.data(), in.size());
    used = in.size();
  } else {
    // cap - 1 keeps the last byte free for the terminator written below.
    ok = convertRaw(in, from, to, out, cap - 1, &used) == 0;
  }
  // On any failure the whole buffer is wiped and *outLen stays 0, so no partial result is left
  // behind.
  if (!ok) {
    ::explicit_bzero(out, cap);
    return false;
  }
  out[used] = '\0';
  *outLen = used;
  return true;
}

// Rejects stray continuation bytes, lead bytes 0xF8 and above, sequences cut off by the end,
// overlong forms, surrogates D800 to DFFF and values above 10FFFF. For example, C0 80 decodes to 0
// with len 2; 0 is below 0x80, so it is rejected.
bool isValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

size_t gbkCharLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Bytes below 0x81 and 0xFF stand alone, and so does a lead byte in the last position.
  if (c < 0x81 || c == 0xFF || i + 1 >= s.size()) return 1;
  unsigned char t = static_cast<unsigned char>(s[i + 1]);
  // A valid trail byte is 0x40 to 0xFE except 0x7F; any other byte leaves the lead byte counted as
  // one byte.
  return t >= 0x40 && t != 0x7F && t != 0xFF ? 2 : 1;
}

size_t gbkFind(std::string_view text, std::string_view needle, size_t from) {
  // An empty needle matches at from, provided from is within the text or at its end.
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  // The walk starts at 0, not at from, so i stays on character boundaries; a match counts only at
  // a character start at or after from.
  for (size_t i = 0; i < text.size(); i += gbkCharLength(text, i))
    if (i >= from && text.compare(i, needle.size(), needle) == 0) return i;
  return std::string_view::npos;
}

size_t gbkFindAnyOf(std::string_view text, std::string_view chars) {
  for (size_t i = 0; i < text.size(); i += gbkCharLength(text, i))
    if (gbkCharLength(text, i) == 1 && chars.find(text[i]) != std::string_view::npos) return i;
  return std::string_view::npos;
}

std::vector<std::string_view> gbkSplit(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i += gbkCharLength(text, i)) {
    if (text[i] != sep) continue;  // sep is ASCII: never the lead byte of a pair
    pieces.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  // A trailing separator adds no empty piece, but a leading or doubled one does; for example,
  // "a,,b," gives "a", "", "b", and empty text gives no pieces.
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace zvplat
