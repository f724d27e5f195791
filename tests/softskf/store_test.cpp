// The store under crashes and several processes, and the key's presence as
// a USB device.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <presence.h>
#include <zvplat/devices.h>
#include <store.h>

#include "softkey_fixture.h"
#include "zvtest/child.h"

namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string, which
// the comparisons below then fail on.
std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}


// Lists the file names of application APP on KEY1, or nothing when the open or the listing fails;
// the answer must fit in 4096 bytes.
std::vector<std::string> filesOf(SkfApi& skf) {
  Open o(skf, "KEY1", "APP", nullptr);
  char buf[4096];
  ULONG len = sizeof buf;
  std::vector<std::string> out;
  if (o.rc != SAR_OK || skf.SKF_EnumFiles(o.app, buf, &len) != SAR_OK) return out;
  // The listing is a run of zero-terminated names ended by an empty name, so each step jumps past
  // one name and its terminator.
  for (const char* p = buf; *p; p += std::strlen(p) + 1) out.push_back(p);
  return out;
}

}  // namespace

using StoreTest = SoftKey;

// A writer killed before its rename: its new file still without a name, or
// complete under its hidden name beside the device file. The device record
// is the old one, and the next open or the next write leaves nothing beside
// the store's own files (an older writer's ".tmp." name goes too).
TEST_F(StoreTest, ACrashBeforeTheRenameLeavesTheOldStateWhole) {
  // The loop keeps the last listed device's name, so the assertion also fails when the fixture's
  // key is not listed last.
  softskf::Store store(env.storeDir());
  std::string path;
  for (const auto& d : store.list()) path = d->name;
  ASSERT_EQ(path, "KEY1");
  // A set of the folder's file names, so that snapshots compare without regard to the order the
  // directory gives.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(env.storeDir())) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> before = names();
  struct Case {
    const char* what;
    bool named;      // killed once the new file has its hidden name
    bool thenWrite;  // the next step is a write, else an open
  } cases[] = {
      {"unnamed, then an open", false, false},
      {"named, then an open", true, false},
      {"named, then a write", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read through its own Store before the child runs, so the open case can compare against the
    // label the crash must not have touched.
    const std::string old = softskf::Store(env.storeDir()).get("KEY1")->label;
    // The hooks are set only in the child, so the crash ends only the child and this process keeps
    // writing without them.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Each hook ends the child with status 0, so a 0 from reapChild proves the hook ran; status
      // 1 would mean update returned without reaching it.
      if (c.named) softskf::Store::atHiddenName = [](const std::string&) { ::_exit(0); };
      else softskf::Store::beforeRename = [](const std::string&) { ::_exit(0); };
      softskf::Store s(env.storeDir());
      s.update("KEY1", [](softskf::Device& d, bool& changed) {
        d.label = "CHANGED";
        changed = true;
        return 0u;
      });
      ::_exit(1);  // not reached: the crash comes first
    }
    ASSERT_EQ(zvtest::reapChild(pid), 0);
    const std::set<std::string> left = names();
    // A named crash leaves exactly one extra entry; an unnamed one leaves the folder exactly as
    // the snapshot.
    if (c.named) {
      ASSERT_EQ(left.size(), before.size() + 1) << "no hidden copy beside the device file";
    } else {
      EXPECT_EQ(left, before) << "the complete new file had no name yet";
    }
    // A stale temporary with a foreign suffix, planted so the check below shows the cleanup
    // removes any writer's leftover, not only this crash's.
    std::ofstream(env.storeDir() + "/.KEY1.dev.tmp.4242") << "older writer";
    softskf::Store fresh(env.storeDir());
    if (c.thenWrite) {
      ASSERT_EQ(fresh.update("KEY1",
                             [](softskf::Device& dev, bool& changed) {
                               dev.label = "NEW";
                               changed = true;
                               return 0u;
                             }),
                0u);
      EXPECT_EQ(fresh.get("KEY1")->label, "NEW");
    } else {
      auto d = fresh.get("KEY1");
      ASSERT_TRUE(d);
      EXPECT_EQ(d->label, old);
    }
    // After the open or the write both the crash's leftover and the planted file are gone and the
    // store's own files are unchanged.
    EXPECT_EQ(names(), before);
  }
}

// Keeps the last ".dev" file the folder lists, saves its text and restores it at the end.
TEST_F(StoreTest, ATornOrAlteredFileIsNeverReadInPart) {
  std::string file;
  for (const auto& e : std::filesystem::directory_iterator(env.storeDir()))
    if (e.path().extension() == ".dev") file = e.path();
  std::string text = readText(file);
  // Cuts at a third and two bytes short of the end; each torn file must give no device and
  // SAR_FILEERR, not a record read in part.
  for (size_t cut : {text.size() / 3, text.size() - 2}) {
    std::ofstream(file, std::ios::trunc) << text.substr(0, cut);
    softskf::Store s(env.storeDir());
    uint32_t rc = 0;
    EXPECT_FALSE(s.get("KEY1", &rc));
    EXPECT_EQ(rc, static_cast<uint32_t>(SAR_FILEERR));
  }
  std::string altered = text;
  // Flips the low bit of the character four past "app ", a change that keeps the length, so the
  // refusal cannot rest on size alone.
  altered[text.find("app ") + 4] ^= 1;
  std::ofstream(file, std::ios::trunc) << altered;
  EXPECT_FALSE(softskf::Store(env.storeDir()).get("KEY1"));
  // Putting the saved text back makes the key readable again, which shows the refusals came from
  // the damage and not from earlier failed reads.
  std::ofstream(file, std::ios::trunc) << text;
  EXPECT_TRUE(softskf::Store(env.storeDir()).get("KEY1"));
}

TEST_F(StoreTest, FolderAndFilesAreTheOwnersOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(env.storeDir().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(env.storeDir())) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
}

TEST_F(StoreTest, TwoProcessesSeeEachOthersChangesAndLoseNone) {
  {
    Open o(skf, "KEY1", "APP", nullptr);  // this process has read the store before
    ASSERT_EQ(o.rc, SAR_OK);
  }
  // Both processes create files at the same time; every one must remain.
  pid_t pid = ::fork();
  if (pid == 0) {
    int bad = 0;
    for (int i = 0; i < 15; ++i) {
      Open o(skf, "KEY1", "APP", nullptr);
      std::string name = "C" + std::to_string(i);
      // The name is passed as a writable char pointer, which the call's signature needs.
      bad += skf.SKF_CreateFile(o.app, &name[0], 4, 0xFF, 0xFF) != SAR_OK;
    }
    ::_exit(bad);
  }
  for (int i = 0; i < 15; ++i) {
    Open o(skf, "KEY1", "APP", nullptr);
    std::string name = "P" + std::to_string(i);
    EXPECT_EQ(skf.SKF_CreateFile(o.app, &name[0], 4, 0xFF, 0xFF), SAR_OK);
  }
  ASSERT_EQ(zvtest::reapChild(pid), 0);
  // 15 + 15 = 30 shows neither process's writes overwrote the other's.
  EXPECT_EQ(filesOf(skf).size(), 30u);

  // A PIN change in another process holds here at once.
  pid = ::fork();
  // The child exits 0 only when the PIN change succeeds, so the login below can only pass through
  // the change it made.
  if (pid == 0) {
    Open o(skf, "KEY1", "APP", nullptr);
    ULONG retry = 0;
    ::_exit(skf.SKF_ChangePIN(o.app, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>("654321"),
                              &retry) == SAR_OK
                ? 0
                : 1);
  }
  ASSERT_EQ(zvtest::reapChild(pid), 0);
  Open o(skf, "KEY1", "APP", nullptr);
  EXPECT_EQ(o.login("654321"), SAR_OK);
}

// Tries spent by another process count here, also for a PIN this process
// has just seen right: it is checked against the counter as stored.
TEST_F(StoreTest, TriesSpentElsewhereCountForARememberedPin) {
  Open o(skf, "KEY1", "APP", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  // Two right logins leave the counter full before any try is spent elsewhere.
  ASSERT_EQ(o.login(), SAR_OK);
  ASSERT_EQ(o.login(), SAR_OK);
  // The child counts logins that did not come back as SAR_PIN_INCORRECT, so status 0 means every
  // wrong try was taken as wrong and none as locked.
  auto wrongElsewhere = [&](int times) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Open c(skf, "KEY1", "APP", nullptr);
      int bad = 0;
      for (int i = 0; i < times; ++i) bad += c.login("000000") != SAR_PIN_INCORRECT;
      ::_exit(bad);
    }
    return zvtest::reapChild(pid);
  };
  // Reads the tries left through this process's open application, so it shows what this process
  // sees of the stored counter.
  auto remaining = [&] {
    ULONG max = 0, left = 0;
    BOOL isDefault = FALSE;
    EXPECT_EQ(skf.SKF_GetPINInfo(o.app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
    return left;
  };
  // Trace: one wrong try elsewhere leaves 5, a right login here gives it back to 6, and six wrong
  // tries elsewhere bring it to 0, so even the remembered right PIN is then refused as locked.
  ASSERT_EQ(wrongElsewhere(1), 0);
  EXPECT_EQ(remaining(), 5u);
  EXPECT_EQ(o.login(), SAR_OK);  // gives the try back
  EXPECT_EQ(remaining(), 6u);
  ASSERT_EQ(o.login(), SAR_OK);
  ASSERT_EQ(wrongElsewhere(6), 0);
  EXPECT_EQ(o.login(), SAR_PIN_LOCKED);
  EXPECT_EQ(remaining(), 0u);
}

TEST_F(StoreTest, PresenceIsAUsbEntryWithTheKeyTypesIds) {
  addKey("KEY2", 2, false);
  std::string err;
  ASSERT_TRUE(softskf::fixture::setPresent(env.storeDir(), "KEY1", true, env.sysfsRoot(), &err)) << err;
  ASSERT_TRUE(softskf::fixture::writePresence(env.storeDir(), "KEY2", env.sysfsRoot(), &err)) << err;
  std::string usb = env.sysfsRoot() + "/bus/usb/devices/";
  std::string k1 = usb + softskf::presenceEntry("KEY1"), k2 = usb + softskf::presenceEntry("KEY2");
  // Each attribute is one line of text ending in a newline; KEY2's product id differs from KEY1's.
  EXPECT_EQ(readText(k1 + "/idVendor"), "565a\n");
  EXPECT_EQ(readText(k1 + "/idProduct"), "5301\n");
  EXPECT_EQ(readText(k1 + "/serial"), "SN-KEY1\n");
  EXPECT_EQ(readText(k2 + "/idProduct"), "5302\n");
  // The platform's device listing sees both keys as Windows-style USB paths.
  std::string conf = env.root() + "/zv.conf";
  // The settings file points sysfs_root at the fixture's tree; ZV_SETTINGS is set only around the
  // listing and then restored or unset for the tests after.
  std::ofstream(conf) << "sysfs_root=" << env.sysfsRoot() << "\n";
  const char* old = std::getenv("ZV_SETTINGS");
  // The old value is copied, since setenv may overwrite the text getenv returned.
  std::string saved = old ? old : "";
  ::setenv("ZV_SETTINGS", conf.c_str(), 1);
  std::vector<std::string> paths;
  for (const auto& u : zvplat::listUsbDevices()) paths.push_back(u.devicePath);
  if (old)
    ::setenv("ZV_SETTINGS", saved.c_str(), 1);
  else
    ::unsetenv("ZV_SETTINGS");
  // KEY1 is listed first, and its path holds the lowercase ids followed by '#'.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0].find("vid_565a&pid_5301#"), std::string::npos) << paths[0];
  EXPECT_NE(paths[1].find("vid_565a&pid_5302"), std::string::npos) << paths[1];

  ASSERT_TRUE(softskf::fixture::setPresent(env.storeDir(), "KEY1", false, env.sysfsRoot(), &err)) << err;
  // Taking the key out removes its whole device entry.
  EXPECT_FALSE(std::filesystem::exists(k1));
  ULONG size = 0;
  ASSERT_EQ(skf.SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 1u);
}

TEST_F(StoreTest, AdminToolMakesAKeyTheLibraryCanUse) {
  // The tool is run from the folder of the test executable.
  std::string admin = zvplat::joinPath(zvplat::exeDir(), "softskf-admin");
  // Runs the tool in a child with its output sent to /dev/null and returns its exit status; 127
  // means execv itself failed.
  auto run = [&](std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(admin.c_str())};
      // The arguments are the lambda's own copy, so the pointers stay valid until execv replaces
      // the child.
      for (auto& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(admin.c_str(), argv.data());
      ::_exit(127);
    }
    return zvtest::reapChild(pid);
  };
  ASSERT_EQ(run({"create-device", "--name", "TOOL", "--user-pin", "424242", "--so-pin", "999999", "--serial", "T1",
                 "--sysfs-root", env.sysfsRoot()}),
            0);
  ASSERT_EQ(run({"create-container", "--device", "TOOL", "--container", "C1", "--cn", "Bob"}), 0);
  // A second device with a taken name and one without PINs must both fail.
  EXPECT_NE(run({"create-device", "--name", "TOOL", "--user-pin", "1", "--so-pin", "2"}), 0) << "exists";
  EXPECT_NE(run({"create-device", "--name", "X"}), 0) << "PINs are required";
  EXPECT_TRUE(std::filesystem::exists(env.sysfsRoot() + "/bus/usb/devices/" + softskf::presenceEntry("TOOL")));
  Open o(skf, "TOOL", "APP", "C1");
  ASSERT_EQ(o.rc, SAR_OK);
  EXPECT_EQ(o.login("424242"), SAR_OK);
  ULONG len = 0;
  // A null buffer asks only for the length; more than 100 bytes shows the tool stored a real
  // certificate in the container.
  EXPECT_EQ(skf.SKF_ExportCertificate(o.con, TRUE, nullptr, &len), SAR_OK);
  EXPECT_GT(len, 100u);
}

namespace {

// Joins the device listing with commas, or gives "error" when the call fails; the zeroed buffer
// keeps the walk bounded by an empty name.
std::string enumDevices(SkfApi& skf) {
  char buf[1024] = {};
  ULONG len = sizeof buf;
  if (skf.SKF_EnumDev(TRUE, buf, &len) != SAR_OK) return "error";
  std::string out;
  for (const char* p = buf; *p; p += std::strlen(p) + 1) out += std::string(out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

// The key listing this process keeps follows keys made, unplugged, plugged
// and removed by another process, at the next call.
TEST_F(StoreTest, ListingFollowsAnotherProcesssChanges) {
  struct Step {
    const char* what;
    // Each change runs in a child, so this process learns of it only through the store.
    std::function<bool(std::string*)> change;  // run in a child process
    const char* listed;
  } steps[] = {
      {"made", [&](std::string* err) { return softskf::fixture::createDevice(env.storeDir(), keySpec("KEY2", 1), err); },
       "KEY1,KEY2"},
      {"unplugged", [&](std::string* err) { return softskf::fixture::setPresent(env.storeDir(), "KEY1", false, "", err); },
       "KEY2"},
      {"plugged", [&](std::string* err) { return softskf::fixture::setPresent(env.storeDir(), "KEY1", true, "", err); },
       "KEY1,KEY2"},
      {"removed", [&](std::string* err) { return softskf::fixture::deleteDevice(env.storeDir(), "KEY2", err); }, "KEY1"},
  };
  // Before any step only the fixture's key is listed.
  ASSERT_EQ(enumDevices(skf), "KEY1");
  for (auto& s : steps) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string err;
      ::_exit(s.change(&err) ? 0 : 1);
    }
    ASSERT_EQ(zvtest::reapChild(pid), 0) << s.what;
    // The listing is taken right after the child ends, so it must follow the change at the very
    // next call.
    EXPECT_EQ(enumDevices(skf), s.listed) << s.what;
  }
}
