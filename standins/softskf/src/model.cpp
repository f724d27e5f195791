/*
 * Holds the device model's runtime behaviour and its text file form. PINs are kept as a random
 * salt plus a PBKDF2 hash, and a memo skips the derivation when the same PIN is given again. Key
 * pairs turn their stored bytes into an OpenSSL key lazily and cache it. serialize writes a device
 * as tagged lines and ends with a SHA-256 trailer. parse checks that trailer before reading
 * anything, then reads line by line through a Fields cursor, and each pin, con or file line
 * attaches to the most recent app.
 */
#include "model.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <sstream>

#include "pinmemo.h"

namespace softskf {

// Forgets the memo first, so a memo of the earlier PIN can never answer for the new value; returns
// false when the random salt or the hash cannot be made.
bool Pin::set(const std::string& pin) {
  pinmemo::forget();
  // A fresh 16-byte salt for each set, so the same PIN set twice gets a different hash each time.
  salt.assign(16, 0);
  if (!crypto::random(salt.data(), salt.size())) return false;
  hash = crypto::pinHash(pin, salt);
  remaining = maxRetries;
  return !hash.empty();
}

bool Pin::matches(const std::string& pin) const {
  // The memo is tried only when a hash is stored, and it is bound to this salt and hash, so a
  // changed stored PIN misses it and falls through to the full derivation.
  if (!hash.empty() && pinmemo::recalls(salt, hash, pin)) return true;
  Secret h = crypto::pinHash(pin, salt);
  // An empty derived hash (a failed derivation) never matches; the size check runs before the
  // constant-time compare, so CRYPTO_memcmp only reads equal lengths.
  bool same = !h.empty() && h.size() == hash.size() && CRYPTO_memcmp(h.data(), hash.data(), h.size()) == 0;
  // A match is memoised so a repeat soon after skips PBKDF2, and a mismatch drops any memo.
  if (same)
    pinmemo::keep(salt, hash, pin);
  else
    pinmemo::forget();
  return same;
}

// Builds the key on first call only; when the build gives null (for example an invalid SM2
// scalar), cache_ stays empty and the next call tries again. The shared_ptr lets copies of a
// KeyPair share one OpenSSL object.
EVP_PKEY* KeyPair::key() const {
  if (!cache_ && kind != CONTAINER_TYPE_EMPTY) {
    PKey k = kind == CONTAINER_TYPE_ECC ? crypto::sm2Private(priv) : crypto::rsaFromDer(priv);
    cache_ = std::shared_ptr<EVP_PKEY>(k.release(), EVP_PKEY_free);
  }
  return cache_.get();
}

// Drops the cache too, so key() cannot hand out an object built from key bytes that are gone.
void KeyPair::clear() {
  kind = CONTAINER_TYPE_EMPTY;
  priv.clear();
  pub.clear();
  cache_.reset();
}

namespace {
// A linear search that returns the first element with the name; the pointer is into the vector and
// is void once that vector grows or shrinks.
template <class T>
T* byName(std::vector<T>& v, const std::string& n) {
  for (auto& x : v)
    if (x.name == n) return &x;
  return nullptr;
}
}  // namespace

Container* Application::container(const std::string& n) { return byName(containers, n); }
File* Application::file(const std::string& n) { return byName(files, n); }
Application* Device::app(const std::string& n) { return byName(apps, n); }
// The const lookups reuse the non-const search through const_cast and never write through the
// result.
const Container* Application::container(const std::string& n) const {
  return const_cast<Application*>(this)->container(n);
}
const File* Application::file(const std::string& n) const { return const_cast<Application*>(this)->file(n); }
const Application* Device::app(const std::string& n) const { return const_cast<Device*>(this)->app(n); }

// Counts only file contents across all apps; containers, keys and certificates take no space here.
uint32_t Device::usedSpace() const {
  size_t used = 0;
  for (const auto& a : apps)
    for (const auto& f : a.files) used += f.data.size();
  return static_cast<uint32_t>(used);
}

// ---- Text form ---------------------------------------------------------------
//
//   softskf-device <version>
//   dev <name> <keyType> <label> <serial> <manufacturer> <issuer> <devKey>
//       <devAuthAlg> <present> <generation> <totalSpace> <caCert> <instance>
//   app <name> <createFileRights>
//   pin <admin|user> <salt> <hash> <maxRetries> <remaining> <isDefault>
//   con <name> <type> <signKind> <signPriv> <signPub> <exchKind> <exchPriv>
//       <exchPub> <signCert> <exchCert>
//   file <name> <readRights> <writeRights> <data>
//   end <SHA-256 of everything before this line, hex>
//
// Texts and bytes are base64 ("-" when empty), numbers decimal. A pin, con
// or file line belongs to the app line before it.

namespace {

std::string s64(const std::string& s) { return b64(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Gives the SHA-256 of text as hex, 64 characters.
std::string digestHex(const std::string& text) {
  uint8_t md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

void putPin(std::ostream& o, const char* which, const Pin& p) {
  o << "pin " << which << ' ' << b64(p.salt) << ' ' << b64(p.hash) << ' ' << p.maxRetries << ' ' << p.remaining
    << ' ' << (p.isDefault ? 1 : 0) << '\n';
}

// Begins with a space because it continues the con line after the type.
void putKey(std::ostream& o, const KeyPair& k) { o << ' ' << k.kind << ' ' << b64(k.priv) << ' ' << b64(k.pub); }

// A cursor over one line's words: i starts at 1 to step over the tag, and ok, once false, stays
// false, so a caller reads every field and checks once at the end.
struct Fields {
  std::vector<std::string> v;
  size_t i = 1;
  bool ok = true;

  bool more() const { return i < v.size(); }
  std::string text() {
    Secret s;
    // A missing word or bad base64 marks the line failed and yields an empty value.
    if (i >= v.size() || !unb64(v[i++], s)) ok = false;
    return std::string(s.begin(), s.end());
  }
  Bytes bytes() {
    Secret s;
    if (i >= v.size() || !unb64(v[i++], s)) ok = false;
    return Bytes(s.begin(), s.end());
  }
  Secret secret() {
    Secret s;
    if (i >= v.size() || !unb64(v[i++], s)) ok = false;
    return s;
  }
  uint64_t num() {
    // A missing or empty word gives 0 and fails; trailing non-digits fail too, so "12x" reads as
    // 12 with ok false.
    if (i >= v.size() || v[i].empty()) return ok = false, 0;
    char* end = nullptr;
    unsigned long long r = std::strtoull(v[i].c_str(), &end, 10);
    if (*end) ok = false;
    ++i;
    return r;
  }
  uint32_t u32() {
    uint64_t r = num();
    // For example 4294967296 parses but fails here, since it does not fit in 32 bits.
    if (r > 0xFFFFFFFFu) ok = false;
    return static_cast<uint32_t>(r);
  }
};

bool getPin(Fields& f, Pin& p) {
  p.salt = f.bytes();
  p.hash = f.secret();
  p.maxRetries = f.u32();
  p.remaining = f.u32();
  p.isDefault = f.u32() != 0;
  // Refuses a pin whose remaining tries exceed its maximum.
  return f.ok && p.remaining <= p.maxRetries;
}

void getKey(Fields& f, KeyPair& k) {
  k.kind = f.u32();
  k.priv = f.secret();
  k.pub = f.bytes();
}

}  // namespace

// Writes the header, the dev line, then for each app its app line, admin and user pin lines,
// containers and files. Texts go out as base64, so a name with spaces stays a single word.
std::string serialize(const Device& d) {
  std::ostringstream o;
  o << "softskf-device " << kFormatVersion << '\n';
  o << "dev " << s64(d.name) << ' ' << d.keyType << ' ' << s64(d.label) << ' ' << s64(d.serial) << ' '
    << s64(d.manufacturer) << ' ' << s64(d.issuer) << ' ' << b64(d.devKey) << ' ' << d.devAuthAlg << ' '
    << (d.present ? 1 : 0) << ' ' << d.generation << ' ' << d.totalSpace << ' ' << b64(d.caCert) << ' ' << d.instance << '\n';
  for (const auto& a : d.apps) {
    o << "app " << s64(a.name) << ' ' << a.createFileRights << '\n';
    putPin(o, "admin", a.admin);
    putPin(o, "user", a.user);
    for (const auto& c : a.containers) {
      o << "con " << s64(c.name) << ' ' << c.type;
      putKey(o, c.sign);
      putKey(o, c.exch);
      o << ' ' << b64(c.signCert) << ' ' << b64(c.exchCert) << '\n';
    }
    for (const auto& f : a.files)
      o << "file " << s64(f.name) << ' ' << f.readRights << ' ' << f.writeRights << ' ' << b64(f.data) << '\n';
  }
  std::string body = o.str();
  // The trailer hashes everything before "end ", so any edit to a line makes parse refuse the
  // whole file.
  return body + "end " + digestHex(body) + "\n";
}

bool parse(const std::string& text, Device& d) {
  // Takes the last "end ", which must start a line: either at offset 0 or right after a newline.
  size_t endPos = text.rfind("end ");
  if (endPos == std::string::npos || (endPos > 0 && text[endPos - 1] != '\n')) return false;
  std::string body = text.substr(0, endPos);
  std::string tail = text.substr(endPos + 4);
  // The tail must be exactly the hex digest plus one newline; a changed byte or anything after the
  // digest refuses the file before d is touched.
  if (tail != digestHex(body) + "\n") return false;

  // d is reset only after the digest passes; a later refusal leaves it partly filled.
  d = Device();
  std::istringstream in(body);
  std::string line;
  bool sawHeader = false, sawDev = false;
  Application* app = nullptr;
  while (std::getline(in, line)) {
    Fields f;
    std::istringstream ls(line);
    for (std::string w; ls >> w;) f.v.push_back(w);
    // A blank line yields no words and refuses the file.
    if (f.v.empty()) return false;
    const std::string& tag = f.v[0];
    if (!sawHeader) {
      // The first line must be the header carrying this exact format version.
      if (tag != "softskf-device" || f.u32() != kFormatVersion || !f.ok) return false;
      sawHeader = true;
    } else if (tag == "dev" && !sawDev) {
      d.name = f.text();
      d.keyType = f.u32();
      d.label = f.text();
      d.serial = f.text();
      d.manufacturer = f.text();
      d.issuer = f.text();
      d.devKey = f.secret();
      d.devAuthAlg = f.u32();
      d.present = f.u32() != 0;
      d.generation = f.num();
      d.totalSpace = f.u32();
      d.caCert = f.bytes();
      d.instance = f.num();
      sawDev = true;
    } else if (tag == "app" && sawDev) {
      d.apps.emplace_back();
      app = &d.apps.back();
      app->name = f.text();
      app->createFileRights = f.u32();
    } else if (tag == "pin" && app && f.more()) {
      std::string which = f.v[f.i++];
      if (which != "admin" && which != "user") return false;
      // A second pin line for the same role overwrites the first.
      if (!getPin(f, which == "admin" ? app->admin : app->user)) return false;
    } else if (tag == "con" && app) {
      app->containers.emplace_back();
      Container& c = app->containers.back();
      c.name = f.text();
      c.type = f.u32();
      getKey(f, c.sign);
      getKey(f, c.exch);
      c.signCert = f.bytes();
      c.exchCert = f.bytes();
    } else if (tag == "file" && app) {
      app->files.emplace_back();
      File& fl = app->files.back();
      fl.name = f.text();
      fl.readRights = f.u32();
      fl.writeRights = f.u32();
      fl.data = f.secret();
    } else {
      return false;
    }
    // Each line must use up exactly its fields; a bad field or an extra word refuses the file.
    if (!f.ok || f.more()) return false;
  }
  // A file with only the header and no dev line is refused.
  return sawDev;
}

}  // namespace softskf
