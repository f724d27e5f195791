// The secure-file commands through the real service, the real middleware, the
// secure-file stand-in and the software key: allowed libraries only, the
// binding's outcome reported, call order and records seen in the stand-in's
// call log, a file round trip, each failure reported with its container
// closed, and pages of other origins kept from local files.
#include <cjson/cJSON.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "midvale_env.h"
#include "reply.h"
#include "support.h"

namespace {

// TearDown searches both the service's log and the call log for this exact text, so any request
// that echoes the PIN fails every test.
constexpr char kPin[] = "Wm4Tq8";

std::string slurp(const std::string& path) { return svtest::readFile(path); }
// Only existence is tested (F_OK), so an unreadable file still counts.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

using svtest::Reply;

// Yields the member with its leading comma, ready to follow FunName in call; the value goes in
// unescaped, so it must hold no quote or backslash.
std::string member(const char* key, const std::string& value) { return ",\"" + std::string(key) + "\":\"" + value + "\""; }

class SecureFileCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new midtest::MidEnv();
    // A single key entry pointing the middleware at the software key library in the build folder.
    env_->writeIni("[global]\ntotal = 1\n[keyinfo1]\npath = " + svtest::binDir() +
                   "/libsoftskf.so\npid = pid_5301\nvid = vid_565a\n");
    std::string err;
    // Creates K1 with kPin as the user PIN that keyMembers later sends; err carries the reason
    // when it fails.
    ASSERT_TRUE(
        softskf::fixture::createAppKey(env_->storeDir(), "K1", "SN-SFF-0001", kPin, "Xs4Lk9Ad", "C1", "softskf", &err))
        << err;
    ASSERT_TRUE(env_->plug("K1", true));
  }
  static void TearDownTestSuite() { delete env_; }

  void SetUp() override {
    dir_ = svtest::makeTempDir();
    callLog_ = dir_ + "/calls.log";
    ::setenv("ZVSFF_SETTINGS", (dir_ + "/sff.conf").c_str(), 1);
    ::setenv("SFF_MARKER", (dir_ + "/marker").c_str(), 1);
    // The settings file must exist before the first request; an empty fail list lets every call
    // succeed.
    inject("");
    svc_.middleware = "libMidvale.so";
    svc_.zvSettings = {"sysfs_root=" + env_->sysfsRoot()};
    // Each list entry maps a name a page may send to a library file: ZVSecureFile.dll and
    // nologin.dll are the only accepted SFFPATH values, and two origins are allowed.
    svc_.settings = {"sff_libraries=ZVSecureFile.dll=libZVSecureFile.so nologin.dll=libZVSecureFile_nologin.so",
                     "allowed_origins=http://localhost https://elsewhere.example"};
    ASSERT_TRUE(svc_.start()) << svc_.why();
    ASSERT_TRUE(client_.open(svc_.port));
  }
  // The service is stopped first, so its log is complete before it is searched for the PIN; the
  // folder goes last because the call log lives in it.
  void TearDown() override {
    EXPECT_EQ(svc_.stop(), 0);
    std::string log = svc_.log();
    EXPECT_EQ(log.find(kPin), std::string::npos) << "a PIN reached the service's log";
    EXPECT_EQ(slurp(callLog_).find(kPin), std::string::npos) << "a PIN reached the call log";
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void inject(const std::string& fail) {
    std::ofstream(dir_ + "/sff.conf") << "call_log=" << callLog_ << "\nfail=" << fail << "\n";
  }
  // via sends the request over another connection, such as a client that did its own handshake;
  // null means the fixture's client.
  Reply call(const std::string& fun, const std::string& members, svtest::Client* via = nullptr) {
    return Reply((via ? via : &client_)->request("{\"FunName\":\"" + fun + "\"" + members + "}"));
  }
  // The defaults are the one accepted pair, so init() alone should bind.
  Reply init(const std::string& sff = "ZVSecureFile.dll", const std::string& skf = "Skfora.dll") {
    return call("WS_initSFLFunc", member("SFFPATH", sff) + member("SKFPATH", skf));
  }
  std::string keyMembers(const std::string& sfl) {
    return member("DeviceName", "K1") + member("UserPin", kPin) + member("SFLFile", sfl);
  }
  Reply create(const std::string& sfl) { return call("WS_createExternalSFL", keyMembers(sfl)); }
  Reply write(const std::string& sfl, const std::string& src, const std::string& cip) {
    return call("WS_writeExternalSFL", keyMembers(sfl) + member("SourceFile", src) + member("CipherFile", cip));
  }
  Reply read(const std::string& sfl, const std::string& cip, const std::string& src) {
    return call("WS_readExternalSFL", keyMembers(sfl) + member("CipherFile", cip) + member("SourceFile", src));
  }
  // The call log's lines from the given one on, each cut to its entry point's name.
  std::vector<std::string> calls(size_t from = 0) {
    std::istringstream s(slurp(callLog_));
    std::vector<std::string> out;
    // When a line holds no space, find gives npos and substr keeps the whole line.
    for (std::string line; std::getline(s, line);) out.push_back(line.substr(0, line.find(' ')));
    // from is clamped to the line count, so taking the count before a request and passing it
    // afterwards yields only the new calls, or an empty vector when none came.
    return std::vector<std::string>(out.begin() + static_cast<long>(std::min(from, out.size())), out.end());
  }
  // A parameter refusal must carry only FunName and ErrMsg: a Result or any other member makes
  // members() exceed 2.
  static void expectParamError(const Reply& r, const char* fun) {
    EXPECT_EQ(r.str("FunName"), fun) << r.raw;
    EXPECT_EQ(r.str("ErrMsg"), "ERROR_INVALID_PARAMETER") << r.raw;
    EXPECT_EQ(r.members(), 2) << r.raw;
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; every test shares it and its
  // plugged key.
  static midtest::MidEnv* env_;
  std::string dir_, callLog_;
  svtest::Service svc_;
  svtest::Client client_;
};
midtest::MidEnv* SecureFileCommands::env_ = nullptr;

TEST_F(SecureFileCommands, OnlyListedLibrariesAreLoadedAndTheBindingOutcomeIsReported) {
  // Before any init, a file command is refused with this message and Result -1.
  Reply early = write(dir_ + "/a.sfl", dir_ + "/a", dir_ + "/a.sf");
  EXPECT_EQ(early.str("ErrMsg"), "SFF Function Not Init ERROR") << early.raw;
  EXPECT_EQ(early.num("Result"), -1);

  // Loading this library creates the file named by SFF_MARKER, which SetUp points at dir_/marker,
  // so the file's presence shows whether any request got it loaded.
  std::string marker = svtest::binDir() + "/libsff_marker.so";
  // Refused forms: an absolute path, a path climbing out of the root, a file name absent from the
  // list, a listed name with a ./ prefix, the marker as provider, a library file name given as
  // provider, and an empty name.
  struct Case {
    std::string sff, skf;
  } refused[] = {
      {marker, "Skfora.dll"},
      {"../../../../../../.." + marker, "Skfora.dll"},
      {"libsff_marker.so", "Skfora.dll"},
      {"./ZVSecureFile.dll", "Skfora.dll"},
      {"ZVSecureFile.dll", marker},
      {"ZVSecureFile.dll", "libZVSecureFile.so"},  // not a provider name
      {"", "Skfora.dll"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.sff + " / " + c.skf);
    expectParamError(init(c.sff, c.skf), "WS_initSFLFunc");
  }
  // Checked once after all cases: had any single init loaded the marker, the file would exist now.
  EXPECT_FALSE(exists(dir_ + "/marker")) << "a library the page named was loaded";
  // Loading the marker directly must create the file, otherwise the check above would pass for the
  // wrong reason; the file is removed again so later checks start clean.
  void* loaded = ::dlopen(marker.c_str(), RTLD_NOW | RTLD_LOCAL);  // the marker itself works
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(exists(dir_ + "/marker"));
  ::dlclose(loaded);
  ::unlink((dir_ + "/marker").c_str());
  // A request without SKFPATH is a parameter error, not a failed bind.
  expectParamError(call("WS_initSFLFunc", member("SFFPATH", "ZVSecureFile.dll")), "WS_initSFLFunc");

  // A library without a required name binds nothing, and says so.
  Reply missing = init("nologin.dll");
  // The nologin library lacks an entry point the binding requires: Result must be a real number
  // (not the -12345 sentinel) and non-zero.
  EXPECT_NE(missing.num("Result"), 0) << missing.raw;
  EXPECT_NE(missing.num("Result"), -12345) << missing.raw;
  // A failed bind leaves the service uninitialised, exactly as before any init.
  EXPECT_EQ(write(dir_ + "/a.sfl", dir_ + "/a", dir_ + "/a.sf").str("ErrMsg"), "SFF Function Not Init ERROR");

  Reply ok = init();
  EXPECT_EQ(ok.num("Result"), 0) << ok.raw;
  // Bound once: a later request naming another library keeps the first.
  EXPECT_EQ(init("nologin.dll").num("Result"), 0);
  EXPECT_EQ(create(dir_ + "/b.sfl").num("Result"), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"SFF_SetProvider", "SFF_Login", "SFF_OpenSFL", "SFF_SetAlgAttr",
                                               "SFF_AddPrivilegeAttr", "SFF_SaveSFL", "SFF_CloseSFL"}));
}

// The library lists choose code to load: they count only from a settings
// file of this user or root that group and others may not write, and a
// library or provider they lead to must be such too (and its folder). A
// refusal leaves the defaults (or no binding) and is logged.
TEST_F(SecureFileCommands, LibrariesOnlyThroughFilesNobodyElseMayChange) {
  // Changing a file's owner needs root, so cases that give a file to another user run only as
  // root.
  const bool root = ::geteuid() == 0;
  if (!root) std::printf("cases of files of another user skipped: making them needs root\n");
  // Each list names the marker, which a page then asks for in its place.
  struct List {
    const char* key;
    std::string setting;
    const char *sff, *skf;
  } const lists[] = {
      {"sff_libraries", "sff_libraries=marker.dll=libsff_marker.so ZVSecureFile.dll=libZVSecureFile.so", "marker.dll",
       "Skfora.dll"},
      {"sff_providers", "sff_providers=marker.dll=libsff_marker.so Skfora.dll=libsoftskf.so", "ZVSecureFile.dll",
       "marker.dll"},
  };
  // taken tells whether a settings file of that mode and owner must be honoured; only the
  // owner-writable, user-owned file is.
  struct Case {
    const char* what;
    unsigned mode;
    int owner;
    bool taken;
  } const settingsFiles[] = {
      {"ours, readable by all", 0644, -1, true},
      {"writable by the group", 0620, -1, false},
      {"writable by all", 0666, -1, false},
      {"of another user", 0644, 65534, false},
  };
  // Clearing the old logs before the new start makes svc_.log() show only this start's refusals;
  // mode and owner apply to the settings file the service is given, -1 meaning the test user's
  // own.
  auto restart = [&](const std::vector<std::string>& settings, unsigned mode, int owner) {
    EXPECT_EQ(svc_.stop(), 0);
    std::system(("rm -f '" + svc_.dir + "'/log/*.log").c_str());  // each start's log on its own
    svc_.settings = settings;
    svc_.settingsMode = mode;
    svc_.settingsOwner = owner;
    return svc_.start() && client_.open(svc_.port);
  };
  for (const Case& c : settingsFiles)
    for (const List& l : lists) {
      SCOPED_TRACE(std::string(l.key) + ", " + c.what);
      if (!root && c.owner >= 0) continue;
      ASSERT_TRUE(restart({l.setting}, c.mode, c.owner));
      Reply r = init(l.sff, l.skf);
      // A refused list must leave the page's name unknown, so the request is a parameter error and
      // no marker is left.
      if (!c.taken) expectParamError(r, "WS_initSFLFunc");
      EXPECT_EQ(exists(dir_ + "/marker"), c.taken) << r.raw;
      ::unlink((dir_ + "/marker").c_str());
      // The service logs a line naming the setting exactly when it ignores that list.
      EXPECT_EQ(svc_.log().find(std::string("setting ") + l.key + " of") != std::string::npos, !c.taken);
    }

  // A library or provider of the wrong mode or owner, or in a folder others may write.
  struct Lib {
    const char* what;
    bool provider;
    unsigned mode, folderMode;
    int owner;
  } const libs[] = {
      {"library writable by all", false, 0777, 0755, -1},
      {"library of another user", false, 0755, 0755, 65534},
      {"library in a folder writable by all", false, 0755, 0777, -1},
      {"provider writable by the group", true, 0775, 0755, -1},
      {"provider of another user", true, 0755, 0755, 65534},
  };
  // Recreated for every case so one case's modes or owner never carry over to the next.
  const std::string libs_dir = dir_ + "/libs";
  for (const Lib& l : libs) {
    SCOPED_TRACE(l.what);
    if (!root && l.owner >= 0) continue;
    const std::string file = libs_dir + (l.provider ? "/libskf.so" : "/libsff.so");
    const std::string from = svtest::binDir() + (l.provider ? "/libsoftskf.so" : "/libZVSecureFile.so");
    ASSERT_EQ(std::system(("rm -rf '" + libs_dir + "' && mkdir '" + libs_dir + "' && cp '" + from + "' '" + file + "'").c_str()), 0);
    ASSERT_EQ(::chmod(file.c_str(), l.mode), 0);
    // The folder's mode is set after the copy; a 0777 folder is refused even though the library
    // file itself is 0755.
    ASSERT_EQ(::chmod(libs_dir.c_str(), l.folderMode), 0);
    if (l.owner >= 0) {
      // gid_t(-1) changes the owner only and leaves the group as it is.
      ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(l.owner), gid_t(-1)), 0);
    }
    // Only one of the two lists points at the copied file; the other keeps the standard library,
    // so a failed init can be blamed on the copy.
    ASSERT_TRUE(restart({"sff_libraries=ZVSecureFile.dll=" + (l.provider ? std::string("libZVSecureFile.so") : file),
                         "sff_providers=Skfora.dll=" + (l.provider ? file : std::string("libsoftskf.so"))},
                        0644, -1));
    Reply r = init();
    EXPECT_NE(r.num("Result"), 0) << r.raw;
    // The refusal message differs by kind: providers and libraries are logged with different
    // wording, each naming the refused file.
    EXPECT_NE(svc_.log().find(l.provider ? "refusing the provider " + file : "refusing to load " + file),
              std::string::npos)
        << svc_.log();
  }
}

TEST_F(SecureFileCommands, ContainerRecordsAndAFileRoundTrip) {
  ASSERT_EQ(init().num("Result"), 0);
  std::string sfl = dir_ + "/box.sfl", src = dir_ + "/report.txt", cip = dir_ + "/report.sf",
              back = dir_ + "/restored.txt";
  // 18 + 3000 = 3018 bytes, so the round trip covers more than a short buffer.
  std::string text = "quarterly figures\n" + std::string(3000, 'q');
  svtest::writeFile(src, text);
  Reply made = create(sfl);
  EXPECT_EQ(made.num("Result"), 0) << made.raw;
  std::string log = slurp(callLog_);
  EXPECT_NE(log.find("SFF_Login pin_len=6"), std::string::npos) << log;
  EXPECT_NE(log.find("SFF_OpenSFL enc_cert="), std::string::npos) << log;
  EXPECT_NE(log.find("path=(none)"), std::string::npos) << log;
  // These argument lines are compared verbatim; any change to the algorithm or privilege values
  // sent by the service breaks them.
  EXPECT_NE(log.find("SFF_SetAlgAttr 1 1.2.156.10197.1.104 1 4 1.2.156.10197.1.501"), std::string::npos) << log;
  EXPECT_NE(log.find("SFF_AddPrivilegeAttr cert=enc 1 10000 10 1 1 1 1000 100 0 0"), std::string::npos) << log;
  // The library gets a name of the service's own descriptor, never the page's path.
  EXPECT_NE(log.find("SFF_SaveSFL /proc/self/fd/"), std::string::npos) << log;
  // The page's container path itself appears nowhere in the call log.
  EXPECT_EQ(log.find(sfl), std::string::npos) << log;

  // An existing container is left as it is.
  std::string box = slurp(sfl);
  // A second create on an existing container returns 0, leaves its bytes unchanged and makes no
  // library call.
  size_t before = calls().size();
  EXPECT_EQ(create(sfl).num("Result"), 0);
  EXPECT_EQ(slurp(sfl), box);
  EXPECT_EQ(calls(before).size(), 0u);

  before = calls().size();
  ASSERT_EQ(write(sfl, src, cip).num("Result"), 0);
  EXPECT_EQ(calls(before), (std::vector<std::string>{"SFF_Login", "SFF_OpenSFL", "SFF_ExternalWriteSF",
                                                     "SFF_SaveSFL", "SFF_CloseSFL"}));
  // The plain text must not show in the cipher file.
  EXPECT_EQ(slurp(cip).find("quarterly"), std::string::npos);
  before = calls().size();
  ASSERT_EQ(read(sfl, cip, back).num("Result"), 0);
  EXPECT_EQ(calls(before),
            (std::vector<std::string>{"SFF_Login", "SFF_OpenSFL", "SFF_ExternalReadSF", "SFF_CloseSFL"}));
  EXPECT_EQ(slurp(back), text);

  // A key that is not there: the middleware's code, no library call.
  before = calls().size();
  // NOKEY is not plugged in, so the middleware fails before the library is reached.
  Reply absent = call("WS_readExternalSFL", member("DeviceName", "NOKEY") + member("UserPin", kPin) +
                                                member("SFLFile", sfl) + member("CipherFile", cip) +
                                                member("SourceFile", back));
  // rfind with position 0 is a starts-with test: the middleware's hex error code follows this
  // fixed prefix.
  EXPECT_EQ(absent.str("ErrMsg").rfind("writeExternalSFL Failed! ErrorCode: 0x", 0), 0u) << absent.raw;
  EXPECT_NE(absent.num("Result"), 0);
  EXPECT_EQ(calls(before).size(), 0u);
  // Leaving out CipherFile is a parameter error.
  expectParamError(call("WS_readExternalSFL", keyMembers(sfl) + member("SourceFile", back)), "WS_readExternalSFL");
}

TEST_F(SecureFileCommands, EachFailingCallGivesTheFailureReplyAndClosesTheContainer) {
  ASSERT_EQ(init().num("Result"), 0);
  std::string sfl = dir_ + "/box.sfl", src = dir_ + "/p.txt", cip = dir_ + "/p.sf";
  svtest::writeFile(src, "payload");
  ASSERT_EQ(create(sfl).num("Result"), 0);
  ASSERT_EQ(write(sfl, src, cip).num("Result"), 0);
  // opened tells whether the container was open at the failure, and so whether SFF_CloseSFL must
  // be the last call logged.
  enum Op { Create, Write, Read };
  struct Case {
    Op op;
    const char* fail;
    bool opened;  // the container was open when the call failed
  } cases[] = {
      {Create, "SFF_Login", false},          {Create, "SFF_OpenSFL", false},
      {Create, "SFF_SetAlgAttr", true},      {Create, "SFF_AddPrivilegeAttr", true},
      {Create, "SFF_SaveSFL", true},         {Write, "SFF_Login", false},
      {Write, "SFF_OpenSFL", false},         {Write, "SFF_ExternalWriteSF", true},
      {Write, "SFF_SaveSFL", true},          {Read, "SFF_OpenSFL", false},
      {Read, "SFF_ExternalReadSF", true},    {Read, "SFF_CloseSFL", true},
  };
  // fresh uses n before the increment and out after it: the first case creates new0.sfl and names
  // out1 for output.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + " " + c.fail);
    // The failure is injected before the call count is taken, so seen holds only this request's
    // calls.
    inject(c.fail);
    size_t before = calls().size();
    std::string fresh = dir_ + "/new" + std::to_string(n++) + ".sfl", out = dir_ + "/out" + std::to_string(n);
    // Each create targets a new container, because an existing one returns 0 without any library
    // call and would hide the injected failure.
    Reply r = c.op == Create ? create(fresh) : c.op == Write ? write(sfl, src, out) : read(sfl, cip, out);
    EXPECT_EQ(r.num("Result"), -1) << r.raw;
    std::vector<std::string> seen = calls(before);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back() == "SFF_CloseSFL", c.opened) << seen.back();
    if (c.op == Create) {
      // A failed create leaves no container file behind.
      EXPECT_FALSE(exists(fresh));
    }
  }
  // Clears the injected failure.
  inject("");
}

TEST_F(SecureFileCommands, PagesOfOtherOriginsNameNoLocalFile) {
  ASSERT_EQ(init().num("Result"), 0);
  std::string sfl = dir_ + "/box.sfl", src = dir_ + "/p.txt", cip = dir_ + "/p.sf";
  svtest::writeFile(src, "payload");
  ASSERT_EQ(create(sfl).num("Result"), 0);
  svtest::Client other;
  ASSERT_TRUE(other.connectTo(svc_.port));
  // The handshake names an origin that is in allowed_origins, so the connection itself is
  // accepted.
  other.sendHandshake("dGhlIHNhbXBsZSBub25jZQ==", "https://elsewhere.example");
  // rfind with position 0 checks the status line begins with 101: the socket is upgraded, and only
  // the file commands below are refused.
  ASSERT_EQ(other.readHead().rfind("HTTP/1.1 101 ", 0), 0u);
  size_t before = calls().size();
  expectParamError(call("WS_createExternalSFL", keyMembers(dir_ + "/x.sfl"), &other), "WS_createExternalSFL");
  expectParamError(call("WS_writeExternalSFL", keyMembers(sfl) + member("SourceFile", src) + member("CipherFile", cip),
                        &other),
                   "WS_writeExternalSFL");
  expectParamError(call("WS_readExternalSFL", keyMembers(sfl) + member("CipherFile", src) + member("SourceFile", cip),
                        &other),
                   "WS_readExternalSFL");
  // None of the three refusals reached the library, and neither output file was created.
  EXPECT_EQ(calls(before).size(), 0u);
  EXPECT_FALSE(exists(dir_ + "/x.sfl"));
  EXPECT_FALSE(exists(cip));
}

// No container or file goes into the key's store or the log folder, not even
// from an allowed page and through a link.
TEST_F(SecureFileCommands, PlacesTheSystemKeepsAreNamedByNoPage) {
  ASSERT_EQ(init().num("Result"), 0);
  std::string sfl = dir_ + "/box.sfl", src = dir_ + "/p.txt";
  svtest::writeFile(src, "payload");
  ASSERT_EQ(create(sfl).num("Result"), 0);
  // dir_/store leads into the key store, so a path that looks like it lies inside the test folder
  // still resolves into the store.
  ASSERT_EQ(::symlink(env_->storeDir().c_str(), (dir_ + "/store").c_str()), 0);
  size_t before = calls().size();
  // The key store named directly, the same store reached through the link, and the service's log
  // folder.
  for (const std::string& kept : {env_->storeDir() + "/x.sfl", dir_ + "/store/x.sfl", svc_.dir + "/log/x.sfl"}) {
    expectParamError(create(kept), "WS_createExternalSFL");
    expectParamError(write(sfl, src, kept), "WS_writeExternalSFL");
    // The cipher argument is the plain file and the refused path is the output, so only the output
    // path can be the cause.
    expectParamError(read(sfl, src, kept), "WS_readExternalSFL");
    EXPECT_FALSE(exists(kept)) << kept;
  }
  // All nine refusals happen before the library is reached.
  EXPECT_EQ(calls(before).size(), 0u);
}

}  // namespace
