#include "wshandshake.h"

#include <http_parser.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace sockvane {

const char kForbiddenReply[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxField = 1024;

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c += 32;
  return r;
}

// Header scratch of one parse; field and value may come in several pieces.
struct HeaderScratch {
  std::string field, value;
  bool inValue = false;
  HandshakeRequest out;
  bool haveKey = false;

  void finishHeader() {
    if (!inValue) return;
    if (!haveKey && equalsNoCase(field, "Sec-WebSocket-Key")) {
      out.key = value;
      haveKey = true;
    } else if (!out.hasOrigin && equalsNoCase(field, "Origin")) {
      out.hasOrigin = true;
      out.origin = value;
    }
    field.clear();
    value.clear();
    inValue = false;
  }
};

int OnHeaderField(http_parser* p, const char* at, size_t len) {
  auto* s = static_cast<HeaderScratch*>(p->data);
  s->finishHeader();
  if (s->field.size() + len <= kMaxField) s->field.append(at, len);
  return 0;
}

int OnHeaderValue(http_parser* p, const char* at, size_t len) {
  auto* s = static_cast<HeaderScratch*>(p->data);
  s->inValue = true;
  if (s->value.size() + len <= kMaxField) s->value.append(at, len);
  return 0;
}

int OnHeadersComplete(http_parser* p) {
  static_cast<HeaderScratch*>(p->data)->finishHeader();
  return 0;
}

// "scheme://host[:port]" into its parts; false when it is not of that form.
bool splitOrigin(std::string_view o, std::string& scheme, std::string& host, int& port) {
  size_t sep = o.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = lower(o.substr(0, sep));
  std::string_view rest = o.substr(sep + 3);
  size_t hostEnd;
  if (!rest.empty() && rest[0] == '[') {
    hostEnd = rest.find(']');
    if (hostEnd == std::string_view::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = rest.find(':');
    if (hostEnd == std::string_view::npos) hostEnd = rest.size();
  }
  host = lower(rest.substr(0, hostEnd));
  if (host.empty() || host.find('/') != std::string::npos) return false;
  rest.remove_prefix(hostEnd);
  port = -1;
  if (rest.empty()) return true;
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  int v = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  port = v;
  return true;
}

}  // namespace

size_t HandshakeEnd(const char* data, size_t n) {
  for (size_t i = 3; i < n; ++i)
    if (data[i] == '\n' && data[i - 1] == '\r' && data[i - 2] == '\n' && data[i - 3] == '\r') return i + 1;
  return 0;
}

HandshakeRequest ParseHandshake(std::string_view head) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_header_field = OnHeaderField;
  settings.on_header_value = OnHeaderValue;
  settings.on_headers_complete = OnHeadersComplete;
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  HeaderScratch scratch;
  parser.data = &scratch;
  // The parser's verdict does not matter: only the two header fields are used.
  http_parser_execute(&parser, &settings, head.data(), head.size());
  scratch.finishHeader();
  return scratch.out;
}

std::string AcceptValue(std::string_view key) {
  std::string joined(key);
  joined += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), digest, SHA_DIGEST_LENGTH);
  return std::string(b64, static_cast<size_t>(n));
}

std::string BuildHandshakeReply(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade:websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         AcceptValue(key) + "\r\n\r\n";
}

OriginPolicy::OriginPolicy(std::string_view list) {
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find_first_of(" \t,;", i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view item = list.substr(i, j - i);
    i = j + 1;
    if (item.empty()) continue;
    if (equalsNoCase(item, "none")) {
      allowNone_ = true;
    } else if (equalsNoCase(item, "null")) {
      Entry e;
      e.exact = "null";
      entries_.push_back(e);
    } else {
      Entry e;
      if (splitOrigin(item, e.scheme, e.host, e.port)) entries_.push_back(e);
    }
  }
}

bool OriginPolicy::allows(const HandshakeRequest& r) const {
  if (!r.hasOrigin) return allowNone_;
  std::string scheme, host;
  int port = -1;
  bool parsed = splitOrigin(r.origin, scheme, host, port);
  for (const Entry& e : entries_) {
    if (!e.exact.empty()) {
      if (r.origin == e.exact) return true;
      continue;
    }
    if (!parsed || scheme != e.scheme || host != e.host) continue;
    if (e.port < 0) return true;
    int effective = port >= 0 ? port : scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
    if (effective == e.port) return true;
  }
  return false;
}

}  // namespace sockvane
