/*
 * Gives each command test a private temporary directory holding an empty log config, a settings
 * file named by ZV_SETTINGS, and the script and call-record paths the middleware double reads from
 * its environment, then binds the double's library. run sends one request through the dispatcher
 * and turns the reply into compact JSON, while calls and log read back what the double and the
 * logger wrote. A case's script must be written before its run, and each run deletes the previous
 * call record first.
 */
#include "cmdfixture.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "Fun_Init/Fun_Init.h"
#include "funcDeal.h"
#include "reply.h"
#include "support.h"
#include "zvplat/codepage.h"

namespace svtest {

void CommandTest::SetUp() {
  dir_ = makeTempDir();
  ::mkdir((dir_ + "/log").c_str(), 0700);
  writeFile(dir_ + "/log/ZVCorvantLog.cfg", "");
  writeFile(dir_ + "/zv.conf", "log_dir=" + dir_ + "/log\n");
  ::setenv("ZV_SETTINGS", (dir_ + "/zv.conf").c_str(), 1);
  ::setenv("ZVDOUBLE_SCRIPT", (dir_ + "/script").c_str(), 1);
  ::setenv("ZVDOUBLE_RECORD", (dir_ + "/calls").c_str(), 1);
  // ASSERT_EQ stops SetUp when the double cannot be bound, so no test body runs against an unbound
  // dispatcher.
  ASSERT_EQ(sockvane::BindMiddleware(binDir() + "/libzvdouble.so"), 0u);
}

void CommandTest::TearDown() {
  ::unsetenv("ZV_SETTINGS");
  ::unsetenv("ZVDOUBLE_SCRIPT");
  ::unsetenv("ZVDOUBLE_RECORD");
  // The exit status of rm is discarded, so a directory that cannot be removed does not fail the
  // test.
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void CommandTest::script(const std::string& text) { writeFile(dir_ + "/script", text); }

std::string CommandTest::run(const std::string& request) {
  ::unlink((dir_ + "/calls").c_str());
  std::vector<char> buf(153600);
  sockvane::ReplyBuffer reply{buf.data(), buf.size(), 0};
  sockvane::Transform(request.data(), request.size(), reply);
  return compactJson(std::string(reply.view()));
}

std::string compactJson(const std::string& text) {
  // An empty reply stays "", so a case can expect no reply text.
  if (text.empty()) return "";
  EXPECT_TRUE(zvplat::isValidUtf8(text)) << text;
  cJSON* parsed = cJSON_Parse(text.c_str());
  // The raw text is kept behind a marker, so a non-JSON reply shows up in the mismatch message.
  if (!parsed) return "<not json> " + text;
  char* compact = cJSON_PrintUnformatted(parsed);
  std::string out = compact;
  cJSON_free(compact);
  cJSON_Delete(parsed);
  return out;
}

std::string CommandTest::calls() const { return recordedCalls(dir_ + "/calls"); }

std::string recordedCalls(const std::string& path) {
  std::istringstream in(readFile(path));
  std::string line, out;
  while (std::getline(in, line)) {
    // compare(0, 18, ...) on a shorter line compares the whole line, which cannot match, so only
    // lines that begin with that name are dropped.
    if (line.compare(0, 18, "ZVCtrl_GetErrorMsg") == 0) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string CommandTest::log() const {
  // All *.log files are joined into one file, and errors are silenced, so the result is whatever
  // cat managed to write.
  std::string cmd = "cat '" + dir_ + "'/log/*.log > '" + dir_ + "/all' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
  }
  return readFile(dir_ + "/all");
}

// Each case rewrites the script before its run, and each failure message names the request.
void CommandTest::expectCases(const std::vector<CommandCase>& cases) {
  for (const CommandCase& c : cases) {
    script(c.script);
    EXPECT_EQ(run(c.request), c.reply) << c.request;
    EXPECT_EQ(calls(), c.calls) << c.request;
  }
}

}  // namespace svtest
