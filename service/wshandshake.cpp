/*
 * Reads a WebSocket opening request head, checks its Origin and builds the 101 reply.
 * ParseHandshake first refuses oversize heads, NUL bytes and folded lines by looking at the raw
 * text. It then runs http_parser, whose callbacks collect each header into a HeaderScratch reached
 * through parser.data and judge that header in finishHeader once its value is complete. The
 * refusal is then chosen from the scratch flags in a fixed order. OriginPolicy splits its list
 * once at construction, and allows compares each request's parsed origin against those entries.
 */
#include "wshandshake.h"

#include <http_parser.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "zvplat/listitems.h"

namespace sockvane {

const char kForbiddenReply[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBadRequestReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kUnavailableReply[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

namespace {

// The fixed GUID that the WebSocket protocol appends to the client's key before hashing it for
// Sec-WebSocket-Accept.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bounds a header name and, separately, its value. A name that reaches this size is refused as
// bad, and a longer value sets longValue.
constexpr size_t kMaxField = 1024;

// Folds only ASCII: adding 32 turns 'A'..'Z' into 'a'..'z', and every other byte must match
// exactly.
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

// A token character of a header name (RFC 7230 tchar).
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 32) >= 'a' && (c | 32) <= 'z') return true;
  // strchr also finds the terminating NUL when c is 0, hence the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// True when the comma-separated list holds the token (without regard to case).
bool listHas(std::string_view list, std::string_view token) {
  // Each comma-separated piece is trimmed before the compare. For "keep-alive, Upgrade" and token
  // "upgrade", the second piece matches. A list with no comma is tested as one piece.
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (equalsNoCase(trimmed(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Header scratch of one parse; field and value may come in several pieces.
struct HeaderScratch {
  std::string field, value;
  bool inValue = false;
  bool complete = false;
  bool badName = false;
  bool longValue = false;
  bool secondOrigin = false;
  bool upgrade = false, version13 = false;
  HandshakeRequest out;
  bool haveKey = false;

  // Runs when a header is over. inValue stays false while only pieces of the name have arrived, so
  // a split name keeps accumulating. Among duplicates, the first Sec-WebSocket-Key is kept, a
  // second Origin is flagged, Upgrade counts if any such header lists websocket, and the last
  // Sec-WebSocket-Version decides.
  void finishHeader() {
    if (!inValue) return;
    for (char c : field)
      if (!isTokenChar(static_cast<unsigned char>(c))) badName = true;
    if (field.empty() || field.size() >= kMaxField) badName = true;
    std::string_view v = trimmed(value);
    if (equalsNoCase(field, "Sec-WebSocket-Key")) {
      if (!haveKey) out.key = std::string(v);
      haveKey = true;
    } else if (equalsNoCase(field, "Origin")) {
      if (out.hasOrigin) secondOrigin = true;
      out.hasOrigin = true;
      out.origin = std::string(v);
    } else if (equalsNoCase(field, "Upgrade")) {
      upgrade = upgrade || listHas(v, "websocket");
    } else if (equalsNoCase(field, "Sec-WebSocket-Version")) {
      version13 = v == "13";
    }
    field.clear();
    value.clear();
    inValue = false;
  }
};

int OnHeaderField(http_parser* p, const char* at, size_t len) {
  auto* s = static_cast<HeaderScratch*>(p->data);
  // A name piece that arrives after a value means the previous header has ended, so that header is
  // judged before this name starts.
  s->finishHeader();
  // A name that would grow past kMaxField is cut to exactly kMaxField, and finishHeader then
  // refuses it by its size test.
  if (s->field.size() + len <= kMaxField) s->field.append(at, len);
  else s->field.resize(kMaxField);  // too long: refused as a bad name
  return 0;
}

int OnHeaderValue(http_parser* p, const char* at, size_t len) {
  auto* s = static_cast<HeaderScratch*>(p->data);
  s->inValue = true;
  // An over-long value is not stored past the bound; the flag alone makes ParseHandshake refuse
  // the head.
  if (s->value.size() + len <= kMaxField) s->value.append(at, len);
  else s->longValue = true;
  return 0;
}

int OnHeadersComplete(http_parser* p) {
  auto* s = static_cast<HeaderScratch*>(p->data);
  // The last header is followed by no name callback, so it is judged here.
  s->finishHeader();
  s->complete = true;
  return 0;
}

// A head line that starts with a blank continues the previous one (obsolete
// folding): refused, so that no header hides in a neighbour's value.
bool hasFoldedLine(std::string_view head) {
  // Looks at the byte after each newline. The head's final newline has nothing after it and is
  // skipped by the i + 1 bound.
  for (size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size(); i = head.find('\n', i + 1))
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  return false;
}

// "scheme://host[:port]" into its parts; false when it is not of that form.
bool splitOrigin(std::string_view o, std::string& scheme, std::string& host, int& port) {
  size_t sep = o.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = lower(o.substr(0, sep));
  std::string_view rest = o.substr(sep + 3);
  size_t hostEnd;
  // A bracketed IPv6 host runs to its closing bracket, which stays part of host, so the colons
  // inside it are not read as a port separator.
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
  // The port part must be a colon and one to five digits; a value above 65535 or any non-digit is
  // refused.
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

// Scans for the first CR LF CR LF; with fewer than four bytes the loop never runs and 0 is
// returned. For "GET / HTTP/1.1\r\n\r\n" (18 bytes), the match ends at index 17, giving 18.
size_t HandshakeEnd(const char* data, size_t n) {
  for (size_t i = 3; i < n; ++i)
    if (data[i] == '\n' && data[i - 1] == '\r' && data[i - 2] == '\n' && data[i - 3] == '\r') return i + 1;
  return 0;
}

HandshakeRequest ParseHandshake(std::string_view head) {
  HeaderScratch scratch;
  if (head.size() > kMaxHandshake) {
    scratch.out.refusal = "request head too long";
    return scratch.out;
  }
  if (head.find('\0') != std::string_view::npos) {
    scratch.out.refusal = "NUL in the request head";
    return scratch.out;
  }
  if (hasFoldedLine(head)) {
    scratch.out.refusal = "folded header line";
    return scratch.out;
  }
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_header_field = OnHeaderField;
  settings.on_header_value = OnHeaderValue;
  settings.on_headers_complete = OnHeadersComplete;
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = &scratch;
  // The head ends with its blank line, so a well-formed request reaches on_headers_complete within
  // this one call. An early parse error leaves complete false.
  http_parser_execute(&parser, &settings, head.data(), head.size());
  HandshakeRequest& r = scratch.out;
  // The checks run in this order, and only the first one that fails sets refusal.
  if (HTTP_PARSER_ERRNO(&parser) != HPE_OK || !scratch.complete)
    r.refusal = "malformed request head";
  else if (scratch.badName || scratch.longValue)
    r.refusal = "malformed header line";
  else if (parser.method != HTTP_GET || parser.http_major != 1 || parser.http_minor < 1)
    r.refusal = "not a GET of HTTP/1.1";
  else if (scratch.secondOrigin)
    r.refusal = "more than one Origin";
  else if (!scratch.upgrade || r.key.empty() || !scratch.version13)
    r.refusal = "not a WebSocket upgrade";
  return r;
}

std::string AcceptValue(std::string_view key) {
  std::string joined(key);
  joined += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // Base64 of the 20-byte digest is 4 * 7 = 28 characters, plus the NUL that EVP_EncodeBlock
  // writes; n comes back as 28.
  char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), digest, SHA_DIGEST_LENGTH);
  return std::string(b64, static_cast<size_t>(n));
}

std::string BuildHandshakeReply(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade:websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         AcceptValue(key) + "\r\n\r\n";
}

OriginPolicy::OriginPolicy(std::string_view list) {
  for (std::string_view item : zvplat::listItems(list, " \t,;")) {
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
    // The null entry matches the Origin text exactly, case included, and needs no parse.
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
