// The secure-file library stand-in (libZVSecureFile.so): the entry points the
// service binds as required and those it calls, over an SKF library as its
// provider.
//
// A container (SFL file) records the key's certificates, the algorithm and
// privilege attributes and a random SM4 key wrapped to the SM2 key of the
// encryption certificate. A secured file is "ZVSF2", a 16-byte IV, the
// SM4-CBC cipher text of the source and an HMAC-SM3 of all that precedes it,
// under a cipher key and a MAC key derived from the container's key; it is
// decrypted only when its MAC matches, and a file of the earlier format without
// a MAC ("ZVSF1") is refused with SAR_NOTSUPPORTYETERR. Files are written
// through a temporary file in the same folder and renamed into place (a
// /proc/self/fd/N name, an open file of the caller, is written over).
//
// Settings (ZVSFF_SETTINGS, key=value lines, re-read when they change):
//   call_log  file that receives one line per call (PINs by length only)
//   fail      name of an entry point that then returns SAR_FAIL
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sff.h"
#include "skf.h"
#include "zvplat/modules.h"
#include "zvplat/settings.h"

// Gives each entry point C linkage and default visibility, so it can be found under its plain name
// in the loaded library.
#define SFF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<uint8_t>;

// Built once, on first use; both keys default to empty.
const zvplat::Settings& settings() {
  static const zvplat::Settings s("ZVSFF_SETTINGS", {{"call_log", ""}, {"fail", ""}});
  return s;
}

std::mutex g_mu;  // every entry point holds it

void logCall(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The call_log path is read on every call, and the file is reopened in append mode, so a changed
// setting applies from the next line. A line is cut at 1023 characters, and it is dropped if the
// file cannot be opened.
void logCall(const char* fmt, ...) {
  std::string path = settings().get("call_log");
  if (path.empty()) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

// Callers pass __func__, so the fail setting must hold the exact entry point name, for example
// SFF_Login.
bool injected(const char* name) { return settings().get("fail") == name; }

std::string hex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Odd lengths fail. Each pair of characters is read as one hex byte, so "0aff" gives the bytes
// 0x0a and 0xff.
bool unhex(const std::string& s, Bytes& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool readAll(const char* path, Bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  // An empty file yields an empty buffer and true; only a failed open or a hard read error returns
  // false.
  out.assign(std::istreambuf_iterator<char>(f), {});
  return !f.bad();
}

bool writeOut(int fd, const Bytes& data) {
  size_t done = 0;
  // Partial writes continue from where they stopped, and a write that returns zero or fails ends
  // the loop. Success needs every byte written and then a successful fsync.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done == data.size() && ::fsync(fd) == 0;
}

// Writes a temporary file beside path, then renames it into place. A path
// under /proc/self/fd/ names a file the caller has open (and puts in place
// itself): it is written over.
bool writeAtomically(const char* path, const Bytes& data) {
  if (std::strncmp(path, "/proc/self/fd/", 14) == 0) {
    // Opened without O_CREAT, so the descriptor's file must already exist; it is truncated and
    // rewritten in place rather than renamed.
    int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = writeOut(fd, data);
    return ::close(fd) == 0 && ok;
  }
  std::string tmp = std::string(path) + ".XXXXXX";
  // mkstemp replaces the six X's and creates the file beside path. The rename therefore stays
  // within one directory and replaces path in one step.
  int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) return false;
  bool ok = writeOut(fd, data);
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// The provider and its session: a device, its first application logged in.
struct Provider {
  void* module = nullptr;
  std::string path;
// A single list of the SKF calls used. Here it declares a typed pointer field for each call, and
// SFF_SetProvider resolves each one from it, so a new call is added only to this list.
#define SFF_SKF_CALLS(X) \
  X(SKF_EnumDev) X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_EnumApplication) X(SKF_OpenApplication) \
  X(SKF_CloseApplication) X(SKF_VerifyPIN) X(SKF_EnumContainer) X(SKF_OpenContainer) X(SKF_CloseContainer) \
  X(SKF_ECCDecrypt) X(SKF_ExtECCEncrypt)
#define SFF_SKF_FIELD(n) PFN_##n n = nullptr;
  SFF_SKF_CALLS(SFF_SKF_FIELD)
#undef SFF_SKF_FIELD
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;

  void logout() {
    // Inside Provider these names are the member pointers, so the calls go to the loaded provider.
    // The application is closed before its device is disconnected, and the module stays loaded.
    if (app) SKF_CloseApplication(app);
    if (dev) SKF_DisConnectDev(dev);
    app = dev = nullptr;
  }
} g_provider;

// The in-memory form of an SFL file; serialise and parse convert it to and from its text lines.
struct Container {
  Bytes encCert, signCert;
  bool hasAlg = false;
  uint32_t symmAlg = 0, signAlg = 0;
  uint8_t encrypted = 0;
  std::string symmOid, signOid;
  std::vector<std::string> privileges;  // one text line each
  Bytes wrappedKey;                     // an ECCCIPHERBLOB
};
// Every handle given out is a Container pointer recorded here. live checks membership, so a closed
// or unknown handle gets SAR_INVALIDHANDLEERR instead of being used.
std::set<Container*> g_open;

Container* live(SFF_HANDLE h) {
  auto* c = static_cast<Container*>(h);
  return g_open.count(c) ? c : nullptr;
}

// True when the provider's name list is present and its first name is non-empty.
bool first(const char* list) { return list && *list; }

// The SM2 public key of a DER certificate as an SKF blob.
bool certKey(const Bytes& cert, ECCPUBLICKEYBLOB& blob) {
  const uint8_t* p = cert.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())), X509_free);
  if (!x) return false;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  uint8_t point[65];
  size_t len = 0;
  // Only a 65-byte uncompressed point is accepted: a leading format byte, then 32 bytes of X and
  // 32 bytes of Y.
  if (!key || !EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &len) || len != 65)
    return false;
  std::memset(&blob, 0, sizeof blob);
  blob.BitLen = 256;
  // Each coordinate goes, right-aligned, into the last 32 bytes of its zeroed field.
  std::memcpy(blob.XCoordinate + 32, point + 1, 32);
  std::memcpy(blob.YCoordinate + 32, point + 33, 32);
  return true;
}

// The container's SM4 key, unwrapped by the key's exchange pair.
bool unwrapKey(const Container& c, uint8_t key[16]) {
  Provider& p = g_provider;
  // Needs a logged-in application. A wrapped key shorter than the cipher blob header is refused
  // before any provider call.
  if (!p.app || c.wrappedKey.size() < SKF_ECCCIPHERBLOB_HEADER_SIZE) return false;
  char names[1024] = {};
  // One byte short of the buffer, so its zeroed last byte still ends the name list if the provider
  // fills the rest.
  ULONG size = sizeof names - 1;
  if (p.SKF_EnumContainer(p.app, names, &size) != SAR_OK) return false;
  // A copy, because the call takes a non-const blob pointer and c is const.
  Bytes blob = c.wrappedKey;
  // Each container of the application is tried in turn. The first one whose ECCDecrypt gives
  // exactly 16 bytes supplies the key; containers that fail to open are skipped.
  for (const char* n = names; n < names + size && *n; n += std::strlen(n) + 1) {
    HCONTAINER con = nullptr;
    if (p.SKF_OpenContainer(p.app, const_cast<char*>(n), &con) != SAR_OK) continue;
    uint8_t plain[64];
    ULONG len = sizeof plain;
    ULONG rv = p.SKF_ECCDecrypt(con, reinterpret_cast<PECCCIPHERBLOB>(blob.data()), plain, &len);
    p.SKF_CloseContainer(con);
    if (rv == SAR_OK && len == 16) {
      std::memcpy(key, plain, 16);
      OPENSSL_cleanse(plain, sizeof plain);
      return true;
    }
  }
  return false;
}

bool sm4(bool encrypt, const uint8_t key[16], const uint8_t iv[16], const Bytes& in, Bytes& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> alg(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr),
                                                             EVP_CIPHER_free);
  if (!ctx || !alg || !EVP_CipherInit_ex2(ctx.get(), alg.get(), key, iv, encrypt ? 1 : 0, nullptr)) return false;
  // Leaves room for one extra block of padding, so 20 bytes in give 32 out when encrypting. The
  // final size comes from what update and final wrote, and bad padding on decrypt fails in
  // EVP_CipherFinal_ex.
  out.resize(in.size() + 16);
  int n = 0, m = 0;
  if (!EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) ||
      !EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m))
    return false;
  out.resize(static_cast<size_t>(n + m));
  return true;
}

const char kSflMagic[] = "ZVSFL 1";
const char kSfMagic[] = "ZVSF2";
const char kSfOldMagic[] = "ZVSF1";  // no MAC: no longer read
// kSfHead counts the 5 magic bytes without the terminating NUL.
constexpr size_t kSfHead = sizeof kSfMagic - 1, kSfIv = 16, kSfMac = 32;

// The keys of a secured file, each an HMAC-SM3 of the container's key over
// its own label: SM4 takes the first 16 bytes of the cipher key.
struct FileKeys {
  uint8_t cipher[32];
  uint8_t mac[32];
  FileKeys() = default;
  // Copying is deleted so the key bytes live in one object only, which the destructor wipes.
  FileKeys(const FileKeys&) = delete;
  FileKeys& operator=(const FileKeys&) = delete;
  ~FileKeys() { OPENSSL_cleanse(this, sizeof *this); }
};

bool hmacSm3(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[32]) {
  unsigned n = 0;
  // HMAC returns null on failure, and the output must also have the full 32-byte SM3 length.
  return HMAC(EVP_sm3(), key, static_cast<int>(keyLen), data, len, out, &n) && n == 32;
}

bool fileKeys(const uint8_t key[16], FileKeys& k) {
  static const uint8_t kCipherLabel[] = "ZVSF2 cipher key", kMacLabel[] = "ZVSF2 MAC key";
  // The labels are hashed without their terminating NUL.
  return hmacSm3(key, 16, kCipherLabel, sizeof kCipherLabel - 1, k.cipher) &&
         hmacSm3(key, 16, kMacLabel, sizeof kMacLabel - 1, k.mac);
}

// The status of a file that is not a secured file of this format, by its
// header and length alone; SAR_OK when it may be one.
uint32_t sfShape(const Bytes& in) {
  // The old magic is tested first, so a ZVSF1 file gets SAR_NOTSUPPORTYETERR whatever its length.
  if (in.size() >= kSfHead && std::memcmp(in.data(), kSfOldMagic, kSfHead) == 0) return SAR_NOTSUPPORTYETERR;
  // A file needs at least magic, IV, one cipher block and MAC, which is 5 + 16 + 16 + 32 = 69
  // bytes, and what lies between IV and MAC must be whole blocks. A file of 85 bytes leaves 32 and
  // passes; one of 80 leaves 27 and fails.
  if (in.size() < kSfHead + kSfIv + 16 + kSfMac || std::memcmp(in.data(), kSfMagic, kSfHead) != 0 ||
      (in.size() - kSfHead - kSfIv - kSfMac) % 16 != 0)
    return SAR_INDATAERR;
  return SAR_OK;
}

Bytes serialise(const Container& c) {
  std::ostringstream s;
  s << kSflMagic << "\nenc " << hex(c.encCert) << "\nsign " << hex(c.signCert) << "\n";
  // The alg line is written only once SFF_SetAlgAttr has run or an alg line has been parsed; the
  // enc, sign and key lines are always written.
  if (c.hasAlg)
    s << "alg " << c.symmAlg << ' ' << c.symmOid << ' ' << unsigned(c.encrypted) << ' ' << c.signAlg << ' '
      << c.signOid << "\n";
  for (const std::string& p : c.privileges) s << "priv " << p << "\n";
  s << "key " << hex(c.wrappedKey) << "\n";
  std::string t = s.str();
  return Bytes(t.begin(), t.end());
}

bool parse(const Bytes& file, Container& c) {
  std::istringstream s(std::string(file.begin(), file.end()));
  std::string line;
  if (!std::getline(s, line) || line != kSflMagic) return false;
  while (std::getline(s, line)) {
    // A line with no blank is all tag and has an empty rest. Unknown tags are ignored, a repeated
    // enc, sign or key replaces the earlier one, and each priv line is added.
    std::string tag = line.substr(0, line.find(' '));
    std::string rest = line.size() > tag.size() ? line.substr(tag.size() + 1) : "";
    if (tag == "enc" && !unhex(rest, c.encCert)) return false;
    if (tag == "sign" && !unhex(rest, c.signCert)) return false;
    if (tag == "key" && !unhex(rest, c.wrappedKey)) return false;
    if (tag == "priv") c.privileges.push_back(rest);
    if (tag == "alg") {
      std::istringstream a(rest);
      unsigned enc = 0;
      // A short or unreadable alg line leaves hasAlg false.
      c.hasAlg = static_cast<bool>(a >> c.symmAlg >> c.symmOid >> enc >> c.signAlg >> c.signOid);
      c.encrypted = static_cast<uint8_t>(enc);
    }
  }
  // A container counts as read only if it has an encryption certificate and a wrapped key.
  return !c.encCert.empty() && !c.wrappedKey.empty();
}

// A null pointer gives an empty buffer whatever n is.
Bytes copyOf(const uint8_t* p, uint32_t n) { return p ? Bytes(p, p + n) : Bytes(); }

}  // namespace

SFF_EXPORT uint32_t SFF_SetProvider(const char* path) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_SetProvider %s", path ? path : "(null)");
  if (injected(__func__)) return SAR_FAIL;
  if (!path || path[0] != '/') return SAR_INVALIDPARAMERR;
  void* m = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!m) {
    zvplat::takeLoaderError();
    return SAR_FAIL;
  }
  Provider p;
  p.module = m;
  p.path = path;
  bool all = true;
// all is assigned after the lookup, so every symbol is looked up even after one is missing. A null
// result counts as missing and leaves the current provider in place.
#define SFF_SKF_RESOLVE(n) all = (p.n = reinterpret_cast<PFN_##n>(zvplat::moduleSymbol(m, #n))) != nullptr && all;
  SFF_SKF_CALLS(SFF_SKF_RESOLVE)
#undef SFF_SKF_RESOLVE
  if (!all) {
    ::dlclose(m);
    return SAR_FAIL;
  }
  // The old session is closed through the old provider's pointers before they are replaced.
  g_provider.logout();
  g_provider = p;
  return SAR_OK;
}

SFF_EXPORT uint32_t SFF_GetProvider(char* path, uint32_t* len) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_GetProvider");
  if (injected(__func__)) return SAR_FAIL;
  if (!len) return SAR_INVALIDPARAMERR;
  // This is a size query: need counts the terminating NUL, so a 13-character path needs 14. A null
  // buffer returns SAR_OK with *len set, and a short one returns SAR_BUFFER_TOO_SMALL.
  uint32_t need = static_cast<uint32_t>(g_provider.path.size() + 1);
  if (path && *len >= need) std::memcpy(path, g_provider.path.c_str(), need);
  uint32_t room = *len;
  *len = need;
  return !path || room >= need ? SAR_OK : SAR_BUFFER_TOO_SMALL;
}

SFF_EXPORT uint32_t SFF_Login(const char* pin) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_Login pin_len=%zu", pin ? std::strlen(pin) : size_t{0});
  if (injected(__func__)) return SAR_FAIL;
  Provider& p = g_provider;
  if (!p.module || !pin) return SAR_INVALIDPARAMERR;
  // Each login starts from a closed session and uses the first device and its first application.
  p.logout();
  char devs[1024] = {}, apps[1024] = {};
  ULONG size = sizeof devs - 1;
  if (p.SKF_EnumDev(TRUE, devs, &size) != SAR_OK || !first(devs)) return SAR_FAIL;
  // A connect failure returns the provider's code as it is.
  if (ULONG rv = p.SKF_ConnectDev(devs, &p.dev)) return rv;
  size = sizeof apps - 1;
  ULONG rv = p.SKF_EnumApplication(p.dev, apps, &size);
  if (rv == SAR_OK && !first(apps)) rv = SAR_APPLICATION_NOT_EXISTS;
  if (rv == SAR_OK) rv = p.SKF_OpenApplication(p.dev, apps, &p.app);
  ULONG retries = 0;
  if (rv == SAR_OK) rv = p.SKF_VerifyPIN(p.app, USER_TYPE, const_cast<char*>(pin), &retries);
  // On any failure after connecting, the session is closed so app stays null, which SFF_OpenSFL
  // and unwrapKey test.
  if (rv != SAR_OK) p.logout();
  return rv;
}

SFF_EXPORT uint32_t SFF_OpenSFL(const SffToken* token, const char* sflPath, SFF_HANDLE* handle) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_OpenSFL enc_cert=%u sign_cert=%u path=%s", token ? token->ulEncCertLen : 0,
          token ? token->ulSignCertLen : 0, sflPath ? sflPath : "(none)");
  if (injected(__func__)) return SAR_FAIL;
  if (!token || !handle || !token->pbEncCert || !token->ulEncCertLen) return SAR_INVALIDPARAMERR;
  // A login is needed both to open and to create; creating uses the session's device to wrap the
  // new key.
  if (!g_provider.app) return SAR_USER_NOT_LOGGED_IN;
  // Owned here, so every early return frees the container.
  auto c = std::make_unique<Container>();
  Bytes enc = copyOf(token->pbEncCert, token->ulEncCertLen);
  if (sflPath) {
    Bytes file;
    if (!readAll(sflPath, file)) return SAR_FILE_NOT_EXIST;
    if (!parse(file, *c)) return SAR_INDATAERR;
    if (c->encCert != enc) return SAR_INVALIDPARAMERR;  // another key's container
  } else {
    c->encCert = enc;
    c->signCert = copyOf(token->pbSignCert, token->ulSignCertLen);
    ECCPUBLICKEYBLOB pub;
    if (!certKey(c->encCert, pub)) return SAR_INVALIDPARAMERR;
    uint8_t key[16];
    if (RAND_bytes(key, sizeof key) != 1) return SAR_GENRANDERR;
    // The blob is one byte larger while the provider writes it, then trimmed to the exact blob
    // size for 16 bytes of key.
    Bytes blob(SKF_ECCCIPHERBLOB_SIZE(sizeof key) + 1);
    ULONG rv = g_provider.SKF_ExtECCEncrypt(g_provider.dev, &pub, key, sizeof key,
                                            reinterpret_cast<PECCCIPHERBLOB>(blob.data()));
    OPENSSL_cleanse(key, sizeof key);
    if (rv != SAR_OK) return rv;
    blob.resize(SKF_ECCCIPHERBLOB_SIZE(sizeof key));
    c->wrappedKey = blob;
  }
  *handle = c.get();
  // The handle is the container's address, and g_open owns the container from here until
  // SFF_CloseSFL.
  g_open.insert(c.release());
  return SAR_OK;
}

SFF_EXPORT uint32_t SFF_SetAlgAttr(SFF_HANDLE h, const SffAlgAttr* a) {
  std::lock_guard<std::mutex> g(g_mu);
  if (a)
    logCall("SFF_SetAlgAttr %u %s %u %u %s", a->ulSymmAlg, a->pszSymmOid ? a->pszSymmOid : "(null)",
            unsigned(a->bEncrypted), a->ulSignAlg, a->pszSignOid ? a->pszSignOid : "(null)");
  else
    logCall("SFF_SetAlgAttr (null)");
  if (injected(__func__)) return SAR_FAIL;
  Container* c = live(h);
  if (!c) return SAR_INVALIDHANDLEERR;
  // Only the SM4 OID is accepted as the symmetric algorithm; on success every field is replaced.
  if (!a || !a->pszSymmOid || !a->pszSignOid || std::strcmp(a->pszSymmOid, SFF_SM4_OID) != 0)
    return SAR_INVALIDPARAMERR;
  c->hasAlg = true;
  c->symmAlg = a->ulSymmAlg;
  c->symmOid = a->pszSymmOid;
  c->encrypted = a->bEncrypted;
  c->signAlg = a->ulSignAlg;
  c->signOid = a->pszSignOid;
  return SAR_OK;
}

SFF_EXPORT uint32_t SFF_AddPrivilegeAttr(SFF_HANDLE h, const SffPrivilegeAttr* a) {
  std::lock_guard<std::mutex> g(g_mu);
  Container* c = live(h);
  // certOk serves only the log line; the stored entry keeps whatever certificate was passed.
  bool certOk = a && a->pCert && c && copyOf(a->pCert->pbData, a->pCert->ulLen) == c->encCert;
  std::string fields;
  if (a) {
    char t[256];
    // These ten fields, in this order, become the text after the certificate hex in the priv line.
    std::snprintf(t, sizeof t, "%u %u %u %u %u %u %u %u %u %u", unsigned(a->bEnabled), a->ulMaxOpen, a->ulMaxPrint,
                  unsigned(a->bRead), unsigned(a->bWrite), unsigned(a->bPrint), a->ulValidDays, a->ulMaxCopy,
                  a->ulStartTime, a->ulEndTime);
    fields = t;
  }
  logCall("SFF_AddPrivilegeAttr cert=%s %s", certOk ? "enc" : "other", a ? fields.c_str() : "(null)");
  if (injected(__func__)) return SAR_FAIL;
  if (!c) return SAR_INVALIDHANDLEERR;
  if (!a || !a->pCert || !a->pCert->pbData) return SAR_INVALIDPARAMERR;
  c->privileges.push_back(hex(copyOf(a->pCert->pbData, a->pCert->ulLen)) + " " + fields);
  return SAR_OK;
}

SFF_EXPORT uint32_t SFF_SaveSFL(SFF_HANDLE h, const char* path) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_SaveSFL %s", path ? path : "(null)");
  if (injected(__func__)) return SAR_FAIL;
  Container* c = live(h);
  if (!c) return SAR_INVALIDHANDLEERR;
  if (!path) return SAR_INVALIDPARAMERR;
  // Goes through writeAtomically, so a failed save leaves any earlier file at path unchanged.
  return writeAtomically(path, serialise(*c)) ? SAR_OK : SAR_FAIL;
}

SFF_EXPORT uint32_t SFF_SaveSFLB(SFF_HANDLE h, uint8_t* out, uint32_t* len) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_SaveSFLB");
  if (injected(__func__)) return SAR_FAIL;
  Container* c = live(h);
  if (!c) return SAR_INVALIDHANDLEERR;
  if (!len) return SAR_INVALIDPARAMERR;
  Bytes b = serialise(*c);
  uint32_t room = *len;
  *len = static_cast<uint32_t>(b.size());
  if (!out) return SAR_OK;
  if (room < b.size()) return SAR_BUFFER_TOO_SMALL;
  std::memcpy(out, b.data(), b.size());
  return SAR_OK;
}

SFF_EXPORT uint32_t SFF_AddSignAttr(SFF_HANDLE h, const void*) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_AddSignAttr");
  if (injected(__func__)) return SAR_FAIL;
  // The attribute argument is ignored; only the handle is checked.
  return live(h) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

SFF_EXPORT uint32_t SFF_CloseSFL(SFF_HANDLE h) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_CloseSFL");
  Container* c = live(h);
  if (!c) return SAR_INVALIDHANDLEERR;
  g_open.erase(c);
  delete c;
  // The injected failure is reported after the container is freed, so the handle is closed either
  // way.
  return injected(__func__) ? SAR_FAIL : SAR_OK;
}

namespace {

uint32_t transform(SFF_HANDLE h, const char* from, const char* to, bool encrypt) {
  Container* c = live(h);
  if (!c) return SAR_INVALIDHANDLEERR;
  if (!from || !to) return SAR_INVALIDPARAMERR;
  Bytes in, out;
  if (!readAll(from, in)) return SAR_FILE_NOT_EXIST;
  // The shape is checked before the key is unwrapped, so a malformed file is refused without any
  // device call.
  if (!encrypt) {
    if (uint32_t rv = sfShape(in)) return rv;
  }
  uint8_t key[16];
  if (!unwrapKey(*c, key)) return SAR_KEYNOTFOUNTERR;
  FileKeys k;
  bool ok = fileKeys(key, k);
  OPENSSL_cleanse(key, sizeof key);
  uint8_t iv[kSfIv], mac[kSfMac];
  if (encrypt) {
    // The output starts as cipher text; the IV and then the magic are put in front, and the MAC
    // covers all three before it is appended.
    ok = ok && RAND_bytes(iv, sizeof iv) == 1 && sm4(true, k.cipher, iv, in, out);
    out.insert(out.begin(), iv, iv + sizeof iv);
    out.insert(out.begin(), kSfMagic, kSfMagic + kSfHead);
    ok = ok && hmacSm3(k.mac, sizeof k.mac, out.data(), out.size(), mac);
    out.insert(out.end(), mac, mac + sizeof mac);
  } else {
    // Nothing of a file is decrypted before its MAC (over header, IV and
    // cipher text) matches.
    const size_t body = in.size() - kSfMac;
    // sfShape has already ensured at least 69 bytes, so body excludes exactly the stored 32-byte
    // MAC, which is then compared in constant time.
    ok = ok && hmacSm3(k.mac, sizeof k.mac, in.data(), body, mac) &&
         CRYPTO_memcmp(mac, in.data() + body, sizeof mac) == 0;
    if (ok) {
      std::memcpy(iv, in.data() + kSfHead, sizeof iv);
      // The cipher text is what lies between the IV and the MAC.
      ok = sm4(false, k.cipher, iv, Bytes(in.data() + kSfHead + kSfIv, in.data() + body), out);
    }
  }
  // A failed decrypt, including a MAC mismatch under another key, reports SAR_INDATAERR; a failed
  // encrypt reports SAR_FAIL.
  if (!ok) return encrypt ? SAR_FAIL : SAR_INDATAERR;
  bool written = writeAtomically(to, out);
  // The output bytes are wiped whether or not the write succeeded.
  OPENSSL_cleanse(out.data(), out.size());
  return written ? SAR_OK : SAR_FAIL;
}

}  // namespace

SFF_EXPORT uint32_t SFF_ExternalWriteSF(SFF_HANDLE h, const char* source, const char* cipher) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_ExternalWriteSF %s %s", source ? source : "(null)", cipher ? cipher : "(null)");
  if (injected(__func__)) return SAR_FAIL;
  // Reads source and writes its secured form to cipher.
  return transform(h, source, cipher, true);
}

SFF_EXPORT uint32_t SFF_ExternalReadSF(SFF_HANDLE h, const char* cipher, const char* source) {
  std::lock_guard<std::mutex> g(g_mu);
  logCall("SFF_ExternalReadSF %s %s", cipher ? cipher : "(null)", source ? source : "(null)");
  if (injected(__func__)) return SAR_FAIL;
  // Reads cipher and writes its plain text to source, so the arguments reach transform in the
  // other order.
  return transform(h, cipher, source, false);
}
