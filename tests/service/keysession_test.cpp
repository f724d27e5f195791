// The key's turn between connections: real connections of an in-process
// server, each request served through ServeCommand as a command that uses the
// key ("key") or nothing ("light"). The key command is a probe: it counts
// the commands inside at once, notes whether the middleware double was called
// since the test last looked (the clearing of a change of connection comes
// before the command) and, when asked, holds the key until released.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Fun_Init/Fun_Init.h"
#include "cmdfixture.h"
#include "commands.h"
#include "keysession.h"
#include "socketSrv.h"
#include "support.h"

using namespace sockvane;

namespace {

struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool holdNext = false;  // the next key command holds the key until released
  bool holding = false, released = false;
  bool calledBefore = false;  // the double had been called when the last key command began
  std::string record;
};
Probe* g_probe = nullptr;

int keyProbe(const char*, const cJSON*, ReplyBuffer& reply) {
  Probe& p = *g_probe;
  std::unique_lock<std::mutex> l(p.mu);
  p.calledBefore = !svtest::recordedCalls(p.record).empty();
  p.most = std::max(p.most, ++p.inside);
  if (p.holdNext) {
    p.holdNext = false;
    p.holding = true;
    p.cv.notify_all();
    // Bounded, so that a broken test cannot hang the suite.
    p.cv.wait_for(l, std::chrono::seconds(30), [&] { return p.released; });
    p.holding = false;
  }
  --p.inside;
  p.cv.notify_all();
  return reply.assign("key") ? 0 : -1;
}

int lightProbe(const char*, const cJSON*, ReplyBuffer& reply) { return reply.assign("light") ? 0 : -1; }

int serveProbe(const char* text, size_t len, ReplyBuffer& reply) {
  static const Command key{"key", keyProbe, Uses::kKey}, light{"light", lightProbe, Uses::kNothing};
  const Command& c = std::string(text, len) == "light" ? light : key;
  return ServeCommand(c, c.name, nullptr, reply);
}

class KeyTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = svtest::makeTempDir();
    probe_.record = dir_ + "/calls";
    g_probe = &probe_;
    ::setenv("ZVDOUBLE_RECORD", probe_.record.c_str(), 1);
    ::unsetenv("ZVDOUBLE_SCRIPT");
    ASSERT_EQ(BindMiddleware(svtest::binDir() + "/libzvdouble.so"), 0u);
    ServerOptions o;
    o.allowedOrigins = "none http://localhost";
    o.handler = serveProbe;
    ASSERT_EQ(server_.start(o), 0);
  }
  void TearDown() override {
    release();
    server_.stop();
    g_probe = nullptr;
    ::unsetenv("ZVDOUBLE_RECORD");
    if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
    }
  }

  std::unique_ptr<svtest::Client> connect() {
    auto c = std::make_unique<svtest::Client>();
    EXPECT_TRUE(c->open(server_.port()));
    return c;
  }
  static void send(svtest::Client& c, const std::string& what) { c.sendRaw(svtest::clientFrame(0x81, what)); }
  static std::string reply(svtest::Client& c, int timeoutMs = 10000) {
    svtest::Frame f;
    return c.readFrame(f, timeoutMs) ? f.payload : "<none>";
  }
  // Sends a key command that holds the key, and waits until it does.
  bool holdKey(svtest::Client& c) {
    {
      std::lock_guard<std::mutex> l(probe_.mu);
      probe_.holdNext = true;
      probe_.released = false;
    }
    send(c, "key");
    std::unique_lock<std::mutex> l(probe_.mu);
    return probe_.cv.wait_for(l, std::chrono::seconds(10), [&] { return probe_.holding; });
  }
  void release() {
    std::lock_guard<std::mutex> l(probe_.mu);
    probe_.released = true;
    probe_.cv.notify_all();
  }
  bool holding() {
    std::lock_guard<std::mutex> l(probe_.mu);
    return probe_.holding;
  }
  int most() {
    std::lock_guard<std::mutex> l(probe_.mu);
    return probe_.most;
  }
  bool calledBefore() {
    std::lock_guard<std::mutex> l(probe_.mu);
    return probe_.calledBefore;
  }

  Probe probe_;
  WsServer server_;
  std::string dir_;
};

}  // namespace

// While one connection's key command holds the key, the key commands of the
// others wait for their turn: none of them starts before it ends. Without the
// turn they would be inside within moments; the test gives them two seconds.
TEST_F(KeyTurn, KeyCommandsOfConnectionsNeverRunAtOnce) {
  auto a = connect();
  std::vector<std::unique_ptr<svtest::Client>> others;
  for (int i = 0; i < 3; ++i) others.push_back(connect());
  ASSERT_TRUE(holdKey(*a)) << "the first key command never began";
  for (auto& c : others) send(*c, "key");
  {
    std::unique_lock<std::mutex> l(probe_.mu);
    probe_.cv.wait_for(l, std::chrono::seconds(2), [&] { return probe_.most > 1; });
    EXPECT_EQ(probe_.most, 1) << "a key command began while another connection's held the key";
  }
  release();
  EXPECT_EQ(reply(*a), "key");
  for (auto& c : others) EXPECT_EQ(reply(*c), "key");
  EXPECT_EQ(most(), 1);
}

// Commands that use nothing are served beside a held key and clear nothing;
// a change of the key's connection clears (some middleware call) before the
// command runs, once, and commands that use nothing are no use of the key.
TEST_F(KeyTurn, OnlyAChangeOfTheKeysConnectionClearsAndLightCommandsNeverWait) {
  auto a = connect(), b = connect();
  send(*a, "key");  // a uses the key last
  ASSERT_EQ(reply(*a), "key");

  ASSERT_TRUE(holdKey(*a));
  ::unlink(probe_.record.c_str());
  for (int i = 0; i < 3; ++i) {
    send(*b, "light");
    const std::string r = reply(*b, 5000);
    EXPECT_EQ(r, "light") << "a command that uses nothing waited for the key";
    EXPECT_TRUE(holding());
    if (r != "light") break;
  }
  release();
  EXPECT_EQ(reply(*a), "key");
  EXPECT_EQ(svtest::recordedCalls(probe_.record), "") << "commands that use nothing cleared the key";

  struct Step {
    svtest::Client* by;
    const char* what;
    bool clears;
  } steps[] = {{a.get(), "key", false}, {b.get(), "light", false}, {a.get(), "key", false},
               {b.get(), "key", true},  {b.get(), "key", false},   {a.get(), "light", false},
               {b.get(), "key", false}, {a.get(), "key", true},    {b.get(), "key", true}};
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    ::unlink(probe_.record.c_str());
    send(*s.by, s.what);
    ASSERT_EQ(reply(*s.by), s.what) << "step " << n;
    const std::string calls = svtest::recordedCalls(probe_.record);
    EXPECT_EQ(!calls.empty(), s.clears) << "step " << n << " (" << (s.by == a.get() ? "a " : "b ") << s.what
                                        << "): " << calls;
    if (s.clears) {
      EXPECT_TRUE(calledBefore()) << "step " << n << ": cleared after the command ran";
    }
  }
}
