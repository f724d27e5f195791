// Commands run through the dispatcher against the scripted middleware double,
// with logging on. A case gives the request, the double's script, the calls
// the double must see (one line each, "ZVCtrl_GetErrorMsg" left out) and the
// reply in compact JSON ("" for no reply text).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace svtest {

struct CommandCase {
  const char* request;
  const char* script;
  const char* calls;
  const char* reply;
};

// A reply text in compact JSON ("" stays "", text that is not JSON is marked).
std::string compactJson(const std::string& text);
// The calls a double recorded in a file, without the status-text lookups.
std::string recordedCalls(const std::string& path);

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void script(const std::string& text);
  // The reply of one request in compact JSON; "" when it has no text.
  std::string run(const std::string& request);
  // Calls since the last run, without the status-text lookups.
  std::string calls() const;
  std::string log() const;
  void expectCases(const std::vector<CommandCase>& cases);

  std::string dir_;
};

}  // namespace svtest
