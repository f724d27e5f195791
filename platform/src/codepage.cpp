#include "zvplat/codepage.h"

#include <errno.h>
#include <iconv.h>

namespace zvplat {

namespace {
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

bool convertText(std::string_view in, CodePage from, CodePage to, std::string& out) {
  out.clear();
  if (from == to) {
    if (from == CodePage::UTF8 && !isValidUtf8(in)) return false;
    out.assign(in.data(), in.size());
    return true;
  }
  iconv_t cd = ::iconv_open(iconvName(to), iconvName(from));
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result;
  result.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  size_t used = 0;
  bool ok = true;
  while (true) {
    char* dst = &result[used];
    size_t dstLeft = result.size() - used;
    size_t r = ::iconv(cd, srcLeft ? &src : nullptr, &srcLeft, &dst, &dstLeft);
    used = result.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) {
      if (srcLeft == 0) {
        // Flush any shift state.
        dst = &result[used];
        dstLeft = result.size() - used;
        if (::iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) ok = false;
        used = result.size() - dstLeft;
        break;
      }
      continue;
    }
    if (errno == E2BIG) {
      result.resize(result.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL: invalid or truncated input
    break;
  }
  ::iconv_close(cd);
  if (!ok) return false;
  result.resize(used);
  out.swap(result);
  return true;
}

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

}  // namespace zvplat
