// HTTP upload and download against a loopback server started by the test:
// what the server receives, answers outside 2xx and transfers that fail are
// failures, and a failed download leaves the old target as it was.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Midvale.h"
#include "files_fixture.h"
#include "loopback_http.h"

namespace {

using namespace midtest;

constexpr uint32_t kErrHttp = 0x2F000081;
constexpr uint32_t kErrLocalFile = 0x2F000085;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;

// A loopback port nobody listens on.
std::string closedPortUrl() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class Web : public FilesTest {
 protected:
  LoopbackHttp server_;
};

TEST_F(Web, UploadSendsTheFileWithItsTypeAndLength) {
  struct Case {
    const char* remote;
    std::string body;
  } cases[] = {{"empty.bin", ""}, {"small.txt", "hello"}, {"big.bin", std::string(3 << 20, '\x5A')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    putFile(at(c.remote), c.body);
    ASSERT_EQ(ZVCtrl_WebPutFile(at(c.remote).c_str(), (server_.base() + "/up").c_str(), c.remote), 0u);
    LoopbackHttp::Upload u;
    ASSERT_TRUE(server_.uploaded(std::string("/up/") + c.remote, &u));
    EXPECT_EQ(u.body.size(), c.body.size());
    EXPECT_TRUE(u.body == c.body);
    EXPECT_EQ(u.contentType, "application/octet-stream");
    EXPECT_EQ(u.contentLength, std::to_string(c.body.size()));
  }
}

TEST_F(Web, UploadFailures) {
  putFile(at("a.txt"), "abc");
  server_.answer("/denied/a.txt", {403, "no", false});
  const std::string local = at("a.txt");
  struct Case {
    const char* what;
    std::string local, base, remote;
    uint32_t rv;
  } cases[] = {
      {"403 answer", local, server_.base() + "/denied", "a.txt", kErrHttp},
      {"nobody listening", local, closedPortUrl(), "a.txt", kErrHttp},
      {"not http", local, "ftp://127.0.0.1:1", "a.txt", kErrHttp},
      {"missing local file", at("none.txt"), server_.base(), "a.txt", kErrLocalFile},
      {"local file kept", binDir() + "/libMidvale.so", server_.base(), "m.so", kErrInvalidInput},
      // 255 characters joined are taken, 256 refused (never cut).
      {"URL too long", local, server_.base(), std::string(256 - server_.base().size(), 'r'), kErrInvalidInput},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZVCtrl_WebPutFile(c.local.c_str(), c.base.c_str(), c.remote.c_str()), c.rv) << c.what;
  const std::string longest(255 - server_.base().size() - 1, 'r');
  EXPECT_EQ(ZVCtrl_WebPutFile(local.c_str(), server_.base().c_str(), longest.c_str()), 0u);
  LoopbackHttp::Upload u;
  EXPECT_TRUE(server_.uploaded("/" + longest, &u));
  // The limit counts the URL as the caller gives it, in GBK: Chinese
  // characters are two bytes there and three in UTF-8 (nine on the wire,
  // where libcurl escapes them).
  const size_t room = 255 - server_.base().size() - 1;
  std::string gbk(room % 2, 'r'), wire = gbk;
  while (gbk.size() < room) {
    gbk += "\xD6\xD0";  // 中
    wire += "%e4%b8%ad";
  }
  EXPECT_EQ(ZVCtrl_WebPutFile(local.c_str(), server_.base().c_str(), gbk.c_str()), 0u);
  EXPECT_TRUE(server_.uploaded("/" + wire, &u));
  EXPECT_EQ(ZVCtrl_WebPutFile(local.c_str(), server_.base().c_str(), ("r" + gbk).c_str()), kErrInvalidInput);
}

TEST_F(Web, DownloadReplacesTheTargetOnlyAfterA2xxAnswer) {
  server_.answer("/doc", {200, "new content", false});
  server_.answer("/cut", {200, "partial", true});
  server_.answer("/moved", {302, "elsewhere", false});
  putFile(at("target.txt"), "old content");
  struct Case {
    std::string url;
    uint32_t rv;
  } failures[] = {
      {server_.base() + "/missing", kErrHttp},  // 404 body is not written
      {server_.base() + "/cut", kErrHttp},      // connection ends early
      {server_.base() + "/moved", kErrHttp},    // redirects are not followed
      {closedPortUrl() + "/doc", kErrHttp},
      {"file://" + at("other.txt"), kErrHttp},  // http and https only
      {server_.base() + "/" + std::string(256 - server_.base().size(), 'd'), kErrInvalidInput},
  };
  putFile(at("other.txt"), "local secret");
  for (const Case& c : failures) {
    EXPECT_EQ(ZVCtrl_WebGetFile(at("target.txt").c_str(), c.url.c_str(), 0), c.rv) << c.url.substr(0, 80);
    EXPECT_EQ(getFile(at("target.txt")), "old content") << c.url.substr(0, 80);
  }
  ASSERT_EQ(ZVCtrl_WebGetFile(at("target.txt").c_str(), (server_.base() + "/doc").c_str(), 0), 0u);
  EXPECT_EQ(getFile(at("target.txt")), "new content");
  ASSERT_EQ(ZVCtrl_WebGetFile(at("fresh.txt").c_str(), (server_.base() + "/doc").c_str(), 0), 0u);
  EXPECT_EQ(getFile(at("fresh.txt")), "new content");
  // Nothing but the files themselves is left in the folder.
  std::vector<std::string> names = listFolder(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.txt", "other.txt", "target.txt"}));
}

// A time limit that is no positive number, or more than libcurl can time,
// never makes every transfer fail.
TEST_F(Web, AnyTimeLimitSettingLetsTransfersRun) {
  server_.answer("/doc", {200, "body", false});
  putFile(at("up.txt"), "abc");
  for (const char* limit : {"0", "-1", "x", "2147483", "2147484", "99999999999999999999"}) {
    SCOPED_TRACE(limit);
    g_env->setMidSettings({std::string("transfer_time_limit=") + limit});
    EXPECT_EQ(ZVCtrl_WebGetFile(at("got.txt").c_str(), (server_.base() + "/doc").c_str(), 0), 0u);
    EXPECT_EQ(getFile(at("got.txt")), "body");
    EXPECT_EQ(ZVCtrl_WebPutFile(at("up.txt").c_str(), server_.base().c_str(), "up.txt"), 0u);
    std::remove(at("got.txt").c_str());
  }
  g_env->setMidSettings({});
}

TEST_F(Web, DownloadTargetIsCheckedBeforeAnyRequest) {
  server_.answer("/doc", {200, "body", false});
  const std::string url = server_.base() + "/doc";
  ::mkdir(g_env->storeDir().c_str(), 0700);  // made by the first key otherwise
  EXPECT_EQ(ZVCtrl_WebGetFile(at("no/such/folder/x.txt").c_str(), url.c_str(), 0), kErrLocalFile);
  EXPECT_EQ(ZVCtrl_WebGetFile(dir_.c_str(), url.c_str(), 0), kErrLocalFile);  // a folder
  EXPECT_EQ(ZVCtrl_WebGetFile((g_env->storeDir() + "/fetched").c_str(), url.c_str(), 0), kErrInvalidInput);
  EXPECT_EQ(ZVCtrl_WebGetFile((binDir() + "/libDialex.so").c_str(), url.c_str(), 0), kErrInvalidInput);
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_FALSE(fileExists(g_env->storeDir() + "/fetched"));
}

}  // namespace
