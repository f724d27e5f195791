// Binding of the middleware (against the scripted double), the serialising
// call wrapper, the status members and the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Fun_Init/Fun_Init.h"
#include "Midvale.h"
#include "reply.h"
#include "support.h"
#include "util/util.h"

using namespace sockvane;

// Names the service may bind that this middleware does not export.
extern "C" uint32_t ZVCtrl_GetTimeFromCert(const unsigned char*, uint32_t, char*, char*);
extern "C" uint32_t ZVCtrl_ECCVerify(const unsigned char*, uint32_t, const char*);
extern "C" uint32_t ZVCtrl_WebDeleteFile(const char*, const char*);

// The service calls each function through a pointer of the type it declares:
// that type must be the one the middleware defines it with, or the call is
// undefined (and stops the sanitizer build).
#define ZV_SAME_TYPE(name, params, args) \
  static_assert(std::is_same_v<decltype(::name), uint32_t params>, #name " differs from Midvale.h");
// ZV_MIDDLEWARE_EXPORTS invokes the macro once per exported name with its parameter list, giving
// one static_assert per function.
ZV_MIDDLEWARE_EXPORTS(ZV_SAME_TYPE)
#undef ZV_SAME_TYPE

// The same for sizes: what the middleware writes without a length argument
// must fit the service's buffer for it.
#include "handler.h"
static_assert(kDeviceNameRoom >= ZVCTRL_DEVICE_NAME_SIZE);
static_assert(kNameListRoom >= ZVCTRL_NAME_LIST_SIZE);
static_assert(kFileListRoom >= ZVCTRL_FILE_LIST_SIZE);
static_assert(kSerialRoom >= ZVCTRL_KEY_SERIAL_SIZE);
static_assert(kCnRoom >= ZVCTRL_COMMON_NAME_SIZE);
static_assert(kSubjectRoom >= ZVCTRL_SUBJECT_SIZE);
static_assert(kCertTimeRoom >= ZVCTRL_CERT_TIME_SIZE);
static_assert(kPublicKeyRoom >= ZVCTRL_PUBLIC_KEY_TEXT_SIZE);
static_assert(kShortKeyRoom >= ZVCTRL_SHORT_KEY_TEXT_SIZE);
static_assert(kShortSignatureRoom >= ZVCTRL_SHORT_SIGNATURE_TEXT_SIZE);
static_assert(kBlobSignatureRoom >= ZVCTRL_BLOB_SIGNATURE_TEXT_SIZE);
static_assert(kCipherTextRoom >= ZVCTRL_CIPHER_TEXT_SIZE);
static_assert(kErrorMsgRoom >= ZVCTRL_ERROR_MSG_SIZE);
static_assert(kKeyInfoRoom >= ZVCTRL_KEY_INFO_SIZE);
static_assert(kCertRoom >= ZVCTRL_MAX_CERT_SIZE);

namespace {

// Each test gets a fresh temporary directory holding an empty log config, a settings file that
// points logs there, and the script and record files that the scripted library reads and writes,
// all found through environment variables.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = svtest::makeTempDir();
    ::mkdir((dir_ + "/log").c_str(), 0700);
    svtest::writeFile(dir_ + "/log/ZVCorvantLog.cfg", "");
    svtest::writeFile(dir_ + "/zv.conf", "log_dir=" + dir_ + "/log\n");
    ::setenv("ZV_SETTINGS", (dir_ + "/zv.conf").c_str(), 1);
    ::setenv("ZVDOUBLE_SCRIPT", (dir_ + "/script").c_str(), 1);
    ::setenv("ZVDOUBLE_RECORD", (dir_ + "/calls").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZV_SETTINGS");
    ::unsetenv("ZVDOUBLE_SCRIPT");
    ::unsetenv("ZVDOUBLE_RECORD");
    // The removal's exit status is deliberately ignored; a leftover directory does not fail the
    // test.
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string lib(const char* name) { return svtest::binDir() + "/" + name; }
  // Concatenates every .log file into one text, so that tests can check the order of messages
  // across files; with no logs the result is empty.
  std::string log() {
    std::string all;
    std::string cmd = "cat '" + dir_ + "'/log/*.log > '" + dir_ + "/all' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
    }
    return svtest::readFile(dir_ + "/all");
  }
  // Each script line names a function followed by settings such as rv=, delay_ms= or out=.
  void script(const std::string& text) { svtest::writeFile(dir_ + "/script", text); }
  std::string calls() { return svtest::readFile(dir_ + "/calls"); }
  std::string dir_;
};

}  // namespace

// The library lacks required names: each one is logged in turn, then a summary, and binding
// returns 127, which is the 0x7f in that summary.
TEST_F(Binding, AllMissingRequiredNamesAreLoggedBeforeItFails) {
  EXPECT_EQ(BindMiddleware(lib("libzvdouble_noreq.so")), 127u);
  std::string l = log();
  size_t a = l.find("CHECK_POINTER; [ZVCtrl_EnumDevice] IS NULL");
  size_t b = l.find("CHECK_POINTER; [ZVCtrl_WebPutFile] IS NULL");
  size_t c = l.find("CHECK_POINTER; [ZVCtrl_SymEncDecData] IS NULL");
  size_t d = l.find("GetProcAddress Failed, At Least One Function Address IS NULL, LastError = 0x0000007f");
  ASSERT_NE(a, std::string::npos) << l;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_NE(d, std::string::npos);
}

// A missing optional name still lets binding succeed: its entry point stays null and the wrapper
// returns kEntryPointMissing without reaching the library, which is why no call is recorded.
TEST_F(Binding, MissingOptionalNameBindsAndItsCallsAnswerNotPresent) {
  ASSERT_EQ(BindMiddleware(lib("libzvdouble_noopt.so")), 0u);
  EXPECT_EQ(BoundEntryPoint("ZVCtrl_ECCSignData"), nullptr);
  EXPECT_NE(BoundEntryPoint("ZVCtrl_ECCEncrypt"), nullptr);
  uint32_t len = 0, retries = 0;
  char out[8];
  EXPECT_EQ(mw::ZVCtrl_ECCSignData("pin", nullptr, 0, out, &len, &retries), kEntryPointMissing);
  EXPECT_EQ(calls(), "");
}

// 126 is returned and the log shows the same value as 0x7e.
TEST_F(Binding, MissingLibraryFailsWithTheLoadError) {
  EXPECT_EQ(BindMiddleware(dir_ + "/libnothere.so"), 126u);
  EXPECT_NE(log().find("LoadLibrary Failed, ErrorCode = 0x0000007e"), std::string::npos);
}

// The middleware is code: its file name counts only from a settings file of
// this user or root that group and others may not write, and the file must
// be such too (and its folder). Refusals are logged.
TEST_F(Binding, MiddlewareOnlyThroughFilesNobodyElseMayChange) {
  // Changing a file's owner needs root, so cases with an owner are skipped otherwise.
  const bool root = ::geteuid() == 0;
  if (!root) std::printf("cases of files of another user skipped: making them needs root\n");
  const std::string conf = dir_ + "/s.conf";
  ::setenv("SOCKVANE_SETTINGS", conf.c_str(), 1);
  // Only the 0644 and 0600 settings files are honoured; group write (0620), world write (0666) or
  // another owner makes setting 105 be refused and logged, and the default library name is kept.
  struct Case {
    unsigned mode;
    int owner;
    bool taken;
  } const files[] = {{0644, -1, true}, {0600, -1, true}, {0620, -1, false}, {0666, -1, false}, {0644, 65534, false}};
  for (const Case& c : files) {
    if (!root && c.owner >= 0) continue;
    svtest::writeFile(conf, "105=libzvdouble.so\n");
    ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
    if (c.owner >= 0) {
      ASSERT_EQ(::chown(conf.c_str(), static_cast<uid_t>(c.owner), gid_t(-1)), 0);
    }
    // A refused setting is not an error for loading the settings as a whole; it still returns 0.
    EXPECT_EQ(LoadStringTableSetting(), 0);
    EXPECT_EQ(g_szSecMidddle, lib(c.taken ? "libzvdouble.so" : "libMidvale.so")) << std::oct << c.mode;
    EXPECT_EQ(log().find("setting 105 of " + conf) != std::string::npos, !c.taken) << std::oct << c.mode;
  }
  ::unsetenv("SOCKVANE_SETTINGS");

  const std::string copy = dir_ + "/lib/libzvdouble.so";
  // A library that group or others may write, one in a world-writable folder, or one of another
  // owner is refused with 126 and logged.
  struct File {
    unsigned mode, folderMode;
    int owner;
  } const libs[] = {{0777, 0755, -1}, {0775, 0755, -1}, {0755, 0777, -1}, {0755, 0755, 65534}};
  for (const File& f : libs) {
    if (!root && f.owner >= 0) continue;
    // Each case starts from a fresh folder and a fresh copy, so the modes from the previous case
    // do not carry over.
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "/lib' && mkdir '" + dir_ + "/lib' && cp '" + lib("libzvdouble.so") +
                           "' '" + copy + "'").c_str()), 0);
    ASSERT_EQ(::chmod(copy.c_str(), f.mode), 0);
    ASSERT_EQ(::chmod((dir_ + "/lib").c_str(), f.folderMode), 0);
    if (f.owner >= 0) {
      ASSERT_EQ(::chown(copy.c_str(), static_cast<uid_t>(f.owner), gid_t(-1)), 0);
    }
    EXPECT_EQ(BindMiddleware(copy), 126u) << std::oct << f.mode << " " << f.folderMode;
    EXPECT_NE(log().find("refusing to load " + copy), std::string::npos);
  }
}

// The script delays each call by 3 ms to widen the window, and six threads make four calls each;
// the library records OVERLAP when two calls are in it at once.
TEST_F(Binding, CallsIntoTheMiddlewareNeverOverlap) {
  ASSERT_EQ(BindMiddleware(lib("libzvdouble.so")), 0u);
  script("ZVCtrl_GetUserKeyNum rv=2 delay_ms=3\n");
  // Takes a plain function pointer, so only lambdas without captures can be passed; the raw
  // pointer below is static for that reason.
  auto hammer = [](uint32_t (*call)()) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([call] {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(call(), 2u);
      });
    for (auto& t : ts) t.join();
  };
  hammer([] { return mw::ZVCtrl_GetUserKeyNum(); });
  EXPECT_EQ(calls().find("OVERLAP"), std::string::npos);
  // The same calls around the wrapper do overlap: the check above can see it.
  static uint32_t (*raw)() = reinterpret_cast<uint32_t (*)()>(BoundEntryPoint("ZVCtrl_GetUserKeyNum"));
  // Calling the bound entry point directly skips the wrapper, so overlap must now be recorded,
  // which shows the first check could have failed.
  hammer([] { return raw(); });
  EXPECT_NE(calls().find("OVERLAP"), std::string::npos);
}

// With status 0 the reply gets ResultMsg, the middleware's message for that status converted to
// UTF-8, alongside Status.
TEST_F(Binding, StatusMembersCarryTheMiddlewareTextInUtf8) {
  ASSERT_EQ(BindMiddleware(lib("libzvdouble.so")), 0u);
  script("ZVCtrl_GetErrorMsg out=\\xD5\\xFD\\xB3\\xA3\n");
  cJSON* o = cJSON_CreateObject();
  SetReplyStatus(o, 0);
  char* t = cJSON_PrintUnformatted(o);
  EXPECT_STREQ(t, "{\"ResultMsg\":\"\xE6\xAD\xA3\xE5\xB8\xB8\",\"Status\":0}");
  cJSON_free(t);
  cJSON_Delete(o);

  o = cJSON_CreateObject();
  // 0x2F000030 is 788529200 in decimal, the number both in the JSON and in the recorded
  // GetErrorMsg call, which was given a 256-byte output buffer.
  SetReplyStatus(o, 0x2F000030);
  t = cJSON_PrintUnformatted(o);
  EXPECT_NE(std::string(t).find("\"Status\":788529200"), std::string::npos);
  cJSON_free(t);
  cJSON_Delete(o);
  EXPECT_NE(calls().find("ZVCtrl_GetErrorMsg 788529200 out &256"), std::string::npos) << calls();

  // When the message lookup itself fails, no members are added at all, not even Status.
  script("ZVCtrl_GetErrorMsg rv=1\n");
  o = cJSON_CreateObject();
  SetReplyStatus(o, 5);
  EXPECT_EQ(cJSON_GetArraySize(o), 0);
  cJSON_Delete(o);
}

// The port is zero-padded to five digits, so 80 becomes "00080".
TEST(Settings, MutexNameCarriesTheFiveDigitPort) {
  EXPECT_EQ(MutexName(60006), "4382F203-F605-46d7-9FAC-CEB0ED2B5B95-60006");
  EXPECT_EQ(MutexName(80), "4382F203-F605-46d7-9FAC-CEB0ED2B5B95-00080");
}

// Only the plain decimal texts 1 through 65535 parse; empty, zero, out-of-range, negative or
// padded text, and trailing characters all give 0.
TEST(Settings, PortTextMustBeAPortNumber) {
  struct Case {
    const char* text;
    int port;
  } cases[] = {{"60006", 60006}, {"1", 1}, {"65535", 65535}, {"", 0},     {"0", 0},
               {"65536", 0},     {"80x", 0}, {" 80", 0},     {"-1", 0}, {"999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << c.text;
}

// With no settings file the defaults apply, and the root certificate path is built from the port.
TEST(Settings, DefaultsAndTheSettingsFile) {
  std::string dir = svtest::makeTempDir();
  ::setenv("SOCKVANE_SETTINGS", (dir + "/s.conf").c_str(), 1);
  EXPECT_EQ(LoadStringTableSetting(), 0);
  EXPECT_EQ(g_nPort, 60006);
  EXPECT_EQ(g_szSecMidddle, svtest::binDir() + "/libMidvale.so");
  EXPECT_EQ(g_szRootCert, svtest::binDir() + "/wss60006/root.pem");
  EXPECT_EQ(g_szListenAddress, "127.0.0.1");
  EXPECT_EQ(g_nHandshakeTimeoutMs, 5000);
  EXPECT_EQ(g_szAllowedUids, "");
  // A port (key 104) that does not parse, or is empty, fails the whole load with -1.
  svtest::writeFile(dir + "/s.conf", "104=abc\n");
  EXPECT_EQ(LoadStringTableSetting(), -1);
  svtest::writeFile(dir + "/s.conf", "104=\n");
  EXPECT_EQ(LoadStringTableSetting(), -1);
  // handshake_timeout is given in seconds and stored in milliseconds (2 becomes 2000); keys 110
  // and 106 give the folder and file of the root certificate under the binary directory.
  svtest::writeFile(dir + "/s.conf", "104=8080\n110=srv\n106=ca.pem\nmax_connections=7\nhandshake_timeout=2\n"
                                     "allowed_uids=backup, 1001\n");
  EXPECT_EQ(LoadStringTableSetting(), 0);
  EXPECT_EQ(g_nHandshakeTimeoutMs, 2000);
  EXPECT_EQ(g_szAllowedUids, "backup, 1001");
  EXPECT_EQ(g_nPort, 8080);
  EXPECT_EQ(g_szRootCert, svtest::binDir() + "/srv/ca.pem");
  EXPECT_EQ(g_nMaxConnections, 7);
  // Numbers out of range are brought within it (never no connection at all,
  // no wait at all, or a wait whose milliseconds overflow); other texts give
  // the default.
  struct Limits {
    const char* maxConnections;
    const char* handshake;
    int connections, handshakeMs;
  } limits[] = {
      {"0", "0", 1, 1000},
      {"-3", "-3", 1, 1000},
      {"1", "1", 1, 1000},
      {"4096", "300", 4096, 300000},
      {"4097", "301", 4096, 300000},
      {"99999999999999999999", "99999999999", 4096, 300000},
      {"many", "5s", 128, 5000},
      {"", "", 128, 5000},
  };
  // The limits clamp connections to 1..4096 and the timeout to 1..300 s: "4097" gives 4096 and
  // "301" gives 300000 ms. Non-numeric or empty text gives 128 and 5000.
  for (const auto& c : limits) {
    SCOPED_TRACE(std::string(c.maxConnections) + " / " + c.handshake);
    svtest::writeFile(dir + "/s.conf", std::string("max_connections=") + c.maxConnections +
                                           "\nhandshake_timeout=" + c.handshake + "\n");
    EXPECT_EQ(LoadStringTableSetting(), 0);
    EXPECT_EQ(g_nMaxConnections, c.connections);
    EXPECT_EQ(g_nHandshakeTimeoutMs, c.handshakeMs);
  }
  ::unsetenv("SOCKVANE_SETTINGS");
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}
