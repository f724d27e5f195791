// The service and the middleware agree on where the software certificates
// are and on which places no page or caller may name: the service lists what
// the middleware writes, and both refuse the same paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "MidErrors.h"
#include "MidPlaces.h"
#include "ZVLocalFileFunction.h"
#include "ZVSoftCertFunction.h"
#include "commands.h"
#include "localfiles.h"
#include "midvale_env.h"
#include "midvale_samples.h"
#include "oracle.h"
#include "zvplat/modules.h"

namespace {

// A variable set (or unset, for null) while the object lives.
class EnvAs {
 public:
  // The old value is saved before it changes, and had_ tells an unset variable from an empty one,
  // so the destructor can restore either.
  EnvAs(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v, had_ = true;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvAs() {
    if (had_) ::setenv(name_, saved_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as the string literals used
  // here do.
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

TEST(SharedPlaces, TheServiceListsTheCertificatesWhereTheMiddlewareWritesThem) {
  midtest::MidEnv env;
  const std::string data = env.storeDir() + "-data", setting = env.storeDir() + "-softcert";
  // With HOME unset and XDG_DATA_HOME set, a missing softcert_dir puts the folder at
  // vorsan/softcert under XDG_DATA_HOME, as the first case expects; in the second case a
  // softcert_dir setting takes precedence.
  const EnvAs noHome("HOME", nullptr), dataHome("XDG_DATA_HOME", data.c_str());
  oracle::PKey key = oracle::newSm2Key();
  const oracle::Bytes cert = oracle::selfSignedCert(key.get(), {{"CN", "A"}}, {0x01});
  // A self-signed SM2 certificate with its key, packed with password pw and AES protection, then
  // encoded in base64 for WritePkcs12.
  const std::string p12 = midtest::b64(midtest::makeP12(key.get(), cert, "pw", midtest::Protection::kAes));
  const struct {
    std::vector<std::string> settings;
    std::string folder;
  } cases[] = {
      {{}, data + "/vorsan/softcert/"},
      {{"softcert_dir=" + setting}, setting + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    env.setMidSettings(c.settings);
    EXPECT_EQ(SoftCertDir(), c.folder);
    // Each case writes through the middleware and lists through the service, so both must resolve
    // the same folder; SoftCertDir includes the trailing slash.
    ASSERT_EQ(op::WritePkcs12("written", p12.c_str(), 0), 0u);
    EXPECT_EQ(::access((c.folder + "written.pfx").c_str(), F_OK), 0);
    uint32_t n = 0;
    std::string list;
    sockvane::enumPkcs12File(&n, nullptr, &list);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(list.substr(0, list.find('|')), "written.pfx");
  }
}

TEST(SharedPlaces, TheServiceAndTheMiddlewareRefuseTheSamePlaces) {
  midtest::MidEnv env;
  // root is the store folder's parent, and softcert and outside are made next to the store.
  const std::string root = env.storeDir().substr(0, env.storeDir().find_last_of('/'));
  const std::string softcert = root + "/softcert", outside = root + "/outside";
  for (const std::string& d : {env.storeDir(), softcert, outside}) ::mkdir(d.c_str(), 0700);
  env.setMidSettings({"softcert_dir=" + softcert});
  env.setLogging(true);
  // The settings files of the other modules, each kept as a file in a folder
  // a caller may use.
  const std::string others[] = {outside + "/sockvane.conf", outside + "/linkry.conf", outside + "/corvant.conf",
                                outside + "/sff.conf"};
  const EnvAs sockvane("SOCKVANE_SETTINGS", others[0].c_str()), linkry("LINKRY_SETTINGS", others[1].c_str()),
      corvant("CORVANT_SETTINGS", others[2].c_str()), sff("ZVSFF_SETTINGS", others[3].c_str());
  for (const std::string& f : others) midtest::writeFile(f, "");
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {env.storeDir() + "/planted", false},
      {env.storeDir() + "/../store/planted", false},
      {softcert + "/a.pfx", false},
      {root + "/log/ZVCorvantLog.cfg", false},
      {env.iniPath(), false},
      {std::getenv("MIDVALE_SETTINGS"), false},
      {std::getenv("ZV_SETTINGS"), false},
      {std::getenv("SOFTSKF_SETTINGS"), false},
      {zvplat::exeDir() + "/zvukey60006.ini", false},
      {others[0], false},
      {others[1], false},
      {others[2], false},
      {others[3], false},
      {outside + "/page.txt", true},
  };
  for (const auto& c : cases) {
    std::string fs;
    // Every path must get the same answer from the service's check and from the middleware's: an
    // allowed path gives true and 0, a kept one false and kErrInvalidInput.
    EXPECT_EQ(sockvane::LocalPathAllowed(c.path.c_str(), "test"), c.allowed) << c.path;
    EXPECT_EQ(CallerPath(c.path.c_str(), fs), c.allowed ? 0u : mid::kErrInvalidInput) << c.path;
  }
  env.setLogging(false);
}

}  // namespace
