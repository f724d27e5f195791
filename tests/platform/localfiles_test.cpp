// Files named by callers: a file is judged as opened (also by its other
// names), what is not a regular file is refused without waiting, and a new
// file never carries set-id bits, never replaces what may not be written,
// and leaves nothing behind when its writer is killed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "zvplat/localfiles.h"
#include "zvtest/child.h"

namespace fs = std::filesystem;

namespace {

class LocalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zvlocal-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "kept");
    fs::create_directories(dir_ / "open");
  }
  void TearDown() override {
    ::chmod((dir_ / "open").c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static void put(const std::string& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::set<std::string> names(const std::string& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path(folder))) out.insert(e.path().filename().string());
    return out;
  }
  zvplat::KeptPlaces kept() const {
    zvplat::KeptPlaces k;
    k.folder(path("kept"));
    return k;
  }
  fs::path dir_;
};

TEST_F(LocalFilesTest, AKeptFileIsKnownByEveryNameItIsOpenedUnder) {
  put(path("kept/secret"), "private key");
  ASSERT_EQ(::mkdir(path("kept/deep").c_str(), 0700), 0);
  put(path("kept/deep/inner"), "inner key");
  ASSERT_EQ(::link(path("kept/secret").c_str(), path("open/hard").c_str()), 0);
  ASSERT_EQ(::link(path("kept/deep/inner").c_str(), path("open/hard2").c_str()), 0);
  ASSERT_EQ(::symlink(path("kept").c_str(), path("open/via").c_str()), 0);
  put(path("open/mine"), "mine");
  ASSERT_EQ(::link(path("open/mine").c_str(), path("open/mine2").c_str()), 0);  // two names, none kept
  // A settings file is kept as a file, in a folder that is not kept.
  put(path("open/settings.conf"), "auth_key=ABCDEFABCDEFABCD");
  ASSERT_EQ(::link(path("open/settings.conf").c_str(), path("open/conf-hard").c_str()), 0);
  ASSERT_EQ(::symlink(path("open/settings.conf").c_str(), path("open/conf-via").c_str()), 0);
  // A folder whose name begins with the kept one's is not below it.
  fs::create_directories(path("kept2"));
  put(path("kept2/beside"), "beside");
  zvplat::KeptPlaces k = kept();
  k.file(path("open/settings.conf"));
  struct Case {
    std::string name;
    int expected;
  } cases[] = {
      {"kept/secret", zvplat::kKeptPlace}, {"open/hard", zvplat::kKeptPlace}, {"open/hard2", zvplat::kKeptPlace},
      {"open/via/secret", zvplat::kKeptPlace}, {"open/mine", 0}, {"open/mine2", 0},
      {"open/settings.conf", zvplat::kKeptPlace}, {"open/conf-hard", zvplat::kKeptPlace},
      {"open/conf-via", zvplat::kKeptPlace}, {"kept2/beside", 0},
  };
  for (const Case& c : cases) {
    zvplat::FileReader f;
    EXPECT_EQ(zvplat::openUnkept(path(c.name), k, f), c.expected) << c.name;
    EXPECT_EQ(f.fd() >= 0, c.expected == 0) << c.name;
  }
  // A file deeper below a kept folder than the search for other names goes
  // counts as found.
  std::string deep = "deep";
  for (int i = 0; i < 20; ++i) deep += "/d";
  fs::create_directories(path(deep));
  put(path(deep + "/buried"), "buried key");
  ASSERT_EQ(::link(path(deep + "/buried").c_str(), path("open/hard-deep").c_str()), 0);
  zvplat::KeptPlaces deepKept;
  deepKept.folder(path("deep"));
  zvplat::FileReader f;
  EXPECT_EQ(zvplat::openUnkept(path("open/hard-deep"), deepKept, f), zvplat::kKeptPlace);

  zvplat::FileReplacer out;
  EXPECT_EQ(zvplat::beginUnkept(path("open/via/new"), k, out), zvplat::kKeptPlace);
  EXPECT_EQ(zvplat::beginUnkept(path("open/settings.conf"), k, out), zvplat::kKeptPlace);
  EXPECT_EQ(zvplat::beginUnkept(path("open/conf-via"), k, out), zvplat::kKeptPlace);
  EXPECT_EQ(zvplat::beginUnkept(path("kept2/new"), k, out), 0);
  out.discard();
  EXPECT_EQ(zvplat::beginUnkept(path("open/new"), k, out), 0);
  out.discard();
  // Written under its other name, the hard link takes a new file: the kept
  // file keeps its content.
  ASSERT_EQ(zvplat::beginUnkept(path("open/conf-hard"), k, out), 0);
  ASSERT_EQ(out.write("auth_key=0000", 13), 0);
  ASSERT_EQ(out.commit(true), 0);
  EXPECT_EQ(contents(path("open/settings.conf")), "auth_key=ABCDEFABCDEFABCD");
}

TEST_F(LocalFilesTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(path("open/fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for good
  const std::string dirs[] = {path("open/fifo"), "/dev/zero", "/dev/null", path("open")};
  for (const std::string& p : dirs) {
    zvplat::FileReader f;
    int e = zvplat::openUnkept(p, kept(), f);
    EXPECT_TRUE(e == EINVAL || e == EISDIR) << p << ": " << e;
  }
  // A target that is not a regular file is not replaced either.
  zvplat::FileReplacer out;
  EXPECT_EQ(out.begin(path("open/fifo")), EINVAL);
  EXPECT_EQ(out.begin(path("open")), EISDIR);

  // A copy is bounded: one byte over the limit is refused, the limit itself copied and sealed.
  put(path("open/data"), std::string(4096, 'x'));
  for (uint64_t limit : {4095u, 4096u}) {
    zvplat::FileReader f;
    ASSERT_EQ(f.open(path("open/data")), 0);
    int copy = -1;
    int e = zvplat::sealedCopy(f.fd(), limit, &copy);
    if (limit < 4096) {
      EXPECT_EQ(e, EFBIG);
      EXPECT_EQ(copy, -1);
      continue;
    }
    ASSERT_EQ(e, 0);
    EXPECT_EQ(contents("/proc/self/fd/" + std::to_string(copy)), std::string(4096, 'x'));
    EXPECT_EQ(::write(copy, "y", 1), -1) << "the copy cannot change";
    ::close(copy);
  }
}

TEST_F(LocalFilesTest, ANewFileKeepsNoSetIdBitAndReplacesOnlyWhatMayBeWritten) {
  struct Case {
    mode_t before, after;
  } cases[] = {{04755, 0755}, {02750, 0750}, {06777, 0777}, {01644, 0644}, {0640, 0640}};
  for (const Case& c : cases) {
    const std::string t = path("open/t" + std::to_string(c.before));
    put(t, "old", c.before);
    zvplat::FileReplacer out;
    ASSERT_EQ(out.begin(t), 0);
    ASSERT_EQ(out.write("new", 3), 0);
    ASSERT_EQ(out.commit(true), 0);
    EXPECT_EQ(contents(t), "new");
    EXPECT_EQ(modeOf(t), c.after) << std::oct << c.before;
  }
  // A file the process may not write, directly or through a link, stays as
  // it is. Root may write every file: it checks as another account.
  const std::string folder = path("ro");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto check = [&folder]() -> int {
    const std::string ro = folder + "/ro", link = folder + "/ro-link";
    put(ro, "read-only", 0400);
    if (::symlink(ro.c_str(), link.c_str()) != 0) return 1;
    for (const std::string& target : {ro, link}) {
      zvplat::FileReplacer out;
      if (out.begin(target) != EACCES) return 2;
    }
    if (contents(ro) != "read-only" || modeOf(ro) != 0400) return 3;
    return std::distance(fs::directory_iterator(folder), {}) == 2 ? 0 : 4;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    ::_exit(check());
  }
  EXPECT_EQ(zvtest::reapChild(pid), 0);
}

// A writer killed at any point before its commit leaves the target as it was
// and no other name in the folder; nor does a discarded one.
TEST_F(LocalFilesTest, AWriterKilledBeforeItsCommitLeavesNothingBehind) {
  const std::string target = path("open/plain.txt");
  put(target, "old text");
  for (bool exists : {true, false}) {
    if (!exists) ::unlink(target.c_str());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      zvplat::FileReplacer out;
      if (out.begin(target) != 0) ::_exit(1);
      std::string secret(1 << 20, 'S');
      for (int i = 0; i < 4; ++i)
        if (out.write(secret.data(), secret.size()) != 0) ::_exit(2);
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      ::pause();  // killed here, the file complete but not committed
      ::_exit(4);
    }
    ::close(ready[1]);
    ASSERT_TRUE(zvtest::awaitByte(ready[0])) << "the writer did not get ready";
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(zvtest::reapChild(pid), -1);
    EXPECT_EQ(names("open"), exists ? std::set<std::string>{"plain.txt"} : std::set<std::string>{});
    if (exists) {
      EXPECT_EQ(contents(target), "old text");
    }
  }
  zvplat::FileReplacer out;
  ASSERT_EQ(out.begin(target), 0);
  ASSERT_EQ(out.write("x", 1), 0);
  out.discard();
  EXPECT_TRUE(names("open").empty());
  // Committed without replacing: the name must be free.
  put(target, "there");
  ASSERT_EQ(out.begin(target), 0);
  ASSERT_EQ(out.write("x", 1), 0);
  EXPECT_EQ(out.commit(false), EEXIST);
  EXPECT_EQ(contents(target), "there");
  EXPECT_EQ(names("open"), std::set<std::string>{"plain.txt"});
}

// The writer's pipe to the test while it stands between its hidden name and
// the rename.
int g_atRename = -1;

// A writer killed between its file's hidden name and the rename leaves that
// complete file; the next writer in the folder removes it, but never the
// hidden file of a writer still at that point, nor a name it did not make.
TEST_F(LocalFilesTest, WhatAWriterKilledAtItsRenameLeftIsRemovedByTheNextOne) {
  const std::string target = path("open/page.txt");
  put(target, "old text");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    g_atRename = ready[1];
    zvplat::FileReplacer out;
    out.onBeforeRename([](const std::string&) {
      if (::write(g_atRename, "r", 1) == 1) ::pause();  // killed here
      ::_exit(3);
    });
    if (out.begin(target) != 0 || out.write("new text", 8) != 0) ::_exit(1);
    out.commit(true);
    ::_exit(2);
  }
  ::close(ready[1]);
  ASSERT_TRUE(zvtest::awaitByte(ready[0])) << "the writer did not reach its rename";
  ::close(ready[0]);
  std::set<std::string> atRename = names("open");
  atRename.erase("page.txt");
  ASSERT_EQ(atRename.size(), 1u) << "the complete file has a hidden name";
  const std::string hidden = *atRename.begin();
  EXPECT_TRUE(zvplat::isReplacerTempName(hidden.c_str())) << hidden;
  EXPECT_EQ(zvplat::sweepReplacerLeftovers(path("open")), 0) << "a writer at its rename holds its file";
  EXPECT_EQ(contents(path("open/" + hidden)), "new text");
  ::kill(pid, SIGKILL);
  EXPECT_EQ(zvtest::reapChild(pid), -1);

  // Names that are not a leftover of this writer's stay: other forms, a
  // folder, a link, a file with a second name.
  const std::set<std::string> foreign = {".~0123456789ABCDEF.part", ".~0123.part", "x.~0123456789abcdef.part",
                                         ".~0123456789abcdee.part", ".~0123456789abcded.part",
                                         ".~0123456789abcdec.part", "twice"};
  put(path("open/.~0123456789ABCDEF.part"), "upper case");
  put(path("open/.~0123.part"), "short");
  put(path("open/x.~0123456789abcdef.part"), "prefixed");
  ASSERT_EQ(::mkdir(path("open/.~0123456789abcdee.part").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), path("open/.~0123456789abcded.part").c_str()), 0);
  put(path("open/twice"), "two names");
  ASSERT_EQ(::link(path("open/twice").c_str(), path("open/.~0123456789abcdec.part").c_str()), 0);

  zvplat::FileReplacer next;
  ASSERT_EQ(zvplat::beginUnkept(path("open/other.txt"), kept(), next), 0);
  std::set<std::string> expected = foreign;
  expected.insert("page.txt");
  EXPECT_EQ(names("open"), expected);
  EXPECT_EQ(contents(target), "old text");
  ASSERT_EQ(next.write("x", 1), 0);
  ASSERT_EQ(next.commit(true), 0);
}

}  // namespace
