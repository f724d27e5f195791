// The user's certificate store: registrations of the key's certificates with
// the provider that reaches their private keys. Each registration is one
// record file in an owner-only folder (cert_store_dir), written whole under a
// temporary name and renamed into place. A record is named by the
// certificate's SHA-1 and its container, so registering a certificate again
// for the same container replaces it and for another container adds one.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "CorvantCert.h"
#include "CorvantInit.h"
#include "CorvantSettings.h"
#include "zvplat/codepage.h"
#include "zvplat/files.h"
#include "zvplat/hex.h"
#include "zvplat/settings.h"

namespace {

// Upper bound on the certificate length that KXRegistCertByData accepts: 8192 bytes pass, 8193 are
// a bad argument.
constexpr uint32_t kMaxBlob = 8192;
constexpr size_t kMaxCspName = 255;
// Bounds the UTF-16 container name of KXUnRegistCertByData: the copy loop refuses the name once
// its index reaches 1024, so at most 1024 code units pass.
constexpr size_t kMaxWideName = 1024;
// The provider type written into every record; unregister removes only records that carry this
// type.
constexpr uint32_t kProvRsaFull = 1;
// unregister looks only at files longer than these four characters that end with them, so other
// files in the folder are left alone.
constexpr const char* kRecordSuffix = ".rec";

// cert_store_dir, the folder of the store (default
// $XDG_DATA_HOME/vorsan/certstore/MY).
std::string storeDir() {
  // A non-empty setting wins; otherwise the folder is derived from XDG_DATA_HOME with its usual
  // fallback.
  std::string dir = corvant::CertStoreDirSetting();
  return dir.empty() ? zvplat::xdgDir("XDG_DATA_HOME", ".local/share", "vorsan/certstore/MY") : dir;
}

// The store's folder, made owner-only; "" when it is not this user's own.
std::string openStore(bool create) {
  const std::string dir = storeDir();
  if (create && zvplat::makeDirs(dir, 0700) != 0) return "";
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at the path fails S_ISDIR; a folder owned by
  // another effective user is refused too.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return "";
  // Group and other permission bits are cleared; when chmod fails the store is refused rather than
  // used with wider access.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return "";
  return dir;
}

std::string sha1Hex(const void* data, size_t len) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives "", which registerOne turns into kDamaged rather than writing a record
  // with an empty name.
  if (EVP_Digest(data, len, d, &n, EVP_sha1(), nullptr) != 1) return "";
  return zvplat::hex(d, n);
}

bool toUtf16(const char* ansi, std::string* out) {
  // Names arrive in the GBK code page and are kept as UTF-16LE bytes, so they compare equal with
  // the UTF-16 names given to KXUnRegistCertByData.
  return zvplat::convertText(ansi, zvplat::CodePage::GBK, zvplat::CodePage::UTF16LE, *out);
}

// One registration as stored. Strings hold hex text and the numbers are written in decimal, so
// every value stays on one line.
struct Record {
  std::string sha1, provider, container, der;  // provider and container: UTF-16LE hex
  uint32_t type = 0, keySpec = 0;
};

std::string format(const Record& r) {
  return "sha1=" + r.sha1 + "\nprovider=" + r.provider + "\ntype=" + std::to_string(r.type) +
         "\ncontainer=" + r.container + "\nkeyspec=" + std::to_string(r.keySpec) + "\nder=" + r.der + "\n";
}

// Splits on newlines, so a last line with no newline still counts. Lines with no '=' and unknown
// keys are skipped, a repeated key overwrites the earlier value, and missing keys keep their
// defaults. Only a missing sha1 makes the text no record.
bool parse(const std::string& text, Record* r) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "sha1") r->sha1 = v;
    else if (k == "provider") r->provider = v;
    else if (k == "container") r->container = v;
    else if (k == "der") r->der = v;
    else if (k == "type") r->type = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "keyspec") r->keySpec = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
  }
  return !r->sha1.empty();
}

// Removes the records of a provider (type 1), and of one container when
// container is not null; 0 or the system's error code.
uint32_t unregister(const std::string& providerHex, const std::string* containerHex) {
  const std::string dir = openStore(false);
  if (dir.empty()) return 0;  // no store: nothing registered
  std::vector<std::string> names;
  // Names are collected first and removed only after the listing ends, so no file is deleted while
  // the folder is being walked.
  zvplat::listFolder(dir, [&](const char* name, bool isFolder) {
    const std::string n = name;
    if (!isFolder && n.size() > 4 && n.compare(n.size() - 4, 4, kRecordSuffix) == 0) names.push_back(n);
    return true;
  });
  for (const std::string& n : names) {
    std::string text;
    Record r;
    // Records that cannot be read or parsed are skipped, not reported.
    if (zvplat::readFile(dir + "/" + n, text, false) != 0 || !parse(text, &r)) continue;
    if (r.provider != providerHex || r.type != kProvRsaFull) continue;
    if (containerHex && r.container != *containerHex) continue;
    const int rc = zvplat::removeFile(dir + "/" + n);
    // The first failed removal ends the walk. Records removed before it stay removed, and a
    // negative code is returned as its magnitude.
    if (rc != 0) return static_cast<uint32_t>(rc < 0 ? -rc : rc);
  }
  return 0;
}

// Accepts only lengths 1 to max as kx::BoundedLen measures them, so an empty name fails too.
bool goodText(const char* s, size_t max) {
  const size_t n = kx::BoundedLen(s, max);
  return n >= 1 && n <= max;
}

uint32_t registerOne(const uint8_t* cert, uint32_t len, const char* container, const char* csp) {
  uint32_t atSpec = 0;
  // A certificate without key usage is registered as an exchange key (AT_KEYEXCHANGE); bytes that
  // are no certificate stop here before anything is written.
  if (kx::CertKeySpec(cert, len, AT_KEYEXCHANGE, &atSpec) != 0) return kx::kDamaged;
  std::string prov16, cont16;
  if (!toUtf16(csp, &prov16) || !toUtf16(container, &cont16)) return kx::kDamaged;
  Record r;
  r.sha1 = sha1Hex(cert, len);
  r.provider = zvplat::hex(prov16.data(), prov16.size());
  r.container = zvplat::hex(cont16.data(), cont16.size());
  r.type = kProvRsaFull;
  r.keySpec = atSpec;
  r.der = zvplat::hex(cert, len);
  // The store is opened and created only after the record is built, so a bad certificate or name
  // never makes the folder.
  const std::string dir = openStore(true);
  if (dir.empty() || r.sha1.empty()) return kx::kDamaged;
  // The file name is the certificate's SHA-1, a dash, and the first 16 hex characters of the SHA-1
  // of the UTF-16LE container name. The same pair always gives the same name and replaces the old
  // file.
  const std::string path = dir + "/" + r.sha1 + "-" + sha1Hex(cont16.data(), cont16.size()).substr(0, 16) +
                           kRecordSuffix;
  const std::string text = format(r);
  std::string tmp;
  // The record is written beside its final path with mode 0600 and then renamed, so a reader sees
  // either the old record or the new one whole. A failed rename removes the temporary file.
  if (zvplat::writeTempBeside(path, text.data(), text.size(), 0600, tmp) != 0) return kx::kDamaged;
  if (zvplat::renameFile(tmp, path) != 0) {
    zvplat::removeFile(tmp);
    return kx::kDamaged;
  }
  return 0;
}

// Registers every certificate of the key's containers; stopOnRead ends the
// walk at the first certificate that cannot be read.
void registerAll(KXCardContext* hCard, const char* csp, bool stopOnRead) {
  kx::ContainerImage img;
  // When the image cannot be loaded, nothing is registered and no error reaches the caller.
  if (kx::LoadContainers(hCard, &img) != 0) return;
  for (int i = 0; i < kx::kSlots; ++i) {
    kx::ContainerRecord r = img.record(i);
    const uint32_t n = r.nameLen();
    if (!img.used(i) || n == 0 || n > kx::kMaxContainerName) continue;
    // The name is cut at its first NUL within the stored length.
    const std::string name(r.name(), strnlen(r.name(), n));
    // The exchange pair is read before the signature pair. A pair is skipped when its key bit is
    // clear or its certificate length is 0.
    for (uint32_t atSpec : {1u, 2u}) {
      const uint32_t bit = atSpec == 1 ? kx::kBitExchange : kx::kBitSignature;
      if (!(r.keyBits() & bit) || r.certLen(atSpec) == 0) continue;
      std::vector<uint8_t> cert;
      if (kx::ReadContainerCert(hCard, img, i, atSpec, &cert) != 0 || cert.empty()) {
        if (stopOnRead) return;
        continue;
      }
      (void)registerOne(cert.data(), static_cast<uint32_t>(cert.size()), name.c_str(), csp);
    }
  }
}

}  // namespace

extern "C" {

uint32_t KXRegistCertByData(const uint8_t* pbCert, uint32_t dwCertLen, const char* szContainer,
                            const char* szCSPName) {
  KX_BEGIN;
  if (!pbCert || dwCertLen < 1 || dwCertLen > kMaxBlob || !goodText(szContainer, kx::kMaxContainerName) ||
      !goodText(szCSPName, kMaxCspName))
    KX_BAD_ARG();
  // Checks before this call: the certificate is 1 to 8192 bytes, the container name is 1 to 64
  // characters and the provider name is 1 to 255 characters.
  KX_RETURN(registerOne(pbCert, dwCertLen, szContainer, szCSPName));
  KX_END;
}

uint32_t KXUnRegistAllCert(const char* szCSPName) {
  KX_BEGIN;
  if (!goodText(szCSPName, kMaxCspName)) KX_BAD_ARG();
  std::string prov16;
  if (!toUtf16(szCSPName, &prov16)) KX_BAD_ARG();
  // With no container given, every record of this provider is removed, whatever its container.
  KX_RETURN(unregister(zvplat::hex(prov16.data(), prov16.size()), nullptr));
  KX_END;
}

uint32_t KXUnRegistCertByData(const char* szCSPName, const char16_t* szContainer) {
  KX_BEGIN;
  if (!szContainer || !goodText(szCSPName, kMaxCspName)) KX_BAD_ARG();
  std::string prov16, cont16;
  if (!toUtf16(szCSPName, &prov16)) KX_BAD_ARG();
  for (size_t i = 0; szContainer[i]; ++i) {
    if (i >= kMaxWideName) KX_BAD_ARG();
    // The low byte is pushed first, which is the same UTF-16LE layout toUtf16 stores, so the hex
    // compares with the record's container field. For example, 'A' (0x0041) becomes the bytes 41
    // 00.
    cont16.push_back(static_cast<char>(szContainer[i] & 0xFF));
    cont16.push_back(static_cast<char>(szContainer[i] >> 8));
  }
  const std::string containerHex = zvplat::hex(cont16.data(), cont16.size());
  KX_RETURN(unregister(zvplat::hex(prov16.data(), prov16.size()), &containerHex));
  KX_END;
}

uint32_t KXRegistCertByHandle(KXCardContext* hCard, const char* szCSPName) {
  KX_BEGIN;
  if (!goodText(szCSPName, kMaxCspName)) KX_BAD_ARG();
  KX_TRY(KXBeginTransaction(hCard));
  // Read failures only skip that certificate here, and registration results are not reported; the
  // call returns what ending the transaction gives.
  registerAll(hCard, szCSPName, false);
  KX_RETURN(KXEndTransaction(hCard));
  KX_END;
}

uint32_t KXRegistCertByReaderName(const char* szReaderName, const char* szCSPName) {
  KX_BEGIN;
  if (!szReaderName || !*szReaderName || !goodText(szCSPName, kMaxCspName)) KX_BAD_ARG();
  // One registration by reader name runs at a time within this process.
  std::lock_guard<std::mutex> g(corvant::CertRegistrationLock());
  KXCardContext* h = nullptr;
  KX_TRY(KXConnectDev(szReaderName, &h));
  // When the transaction cannot begin, registration is skipped but the device is still
  // disconnected. The result is the disconnect's.
  if (KXBeginTransaction(h) == 0) {
    registerAll(h, szCSPName, true);
    (void)KXEndTransaction(h);
  }
  KX_RETURN(KXDisconnectDev(h));
  KX_END;
}

}  // extern "C"
