// The time limit of a whole HTTP transfer, as the middleware reads it from
// its settings file: the setting, or half an hour where it is no positive
// number, and never more than libcurl can time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ZVWebFunction.h"

namespace {

TEST(TransferTimeLimit, SettingOrItsDefault) {
  char tmpl[] = "/tmp/midvale-limit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/midvale.conf";
  ASSERT_EQ(::setenv("MIDVALE_SETTINGS", file.c_str(), 1), 0);
  struct Case {
    const char* line;  // nullptr: an empty file
    long seconds;
  } cases[] = {
      {nullptr, 1800},
      {"transfer_time_limit=3", 3},
      {"transfer_time_limit=1", 1},
      {"transfer_time_limit=0", 1800},
      {"transfer_time_limit=-1", 1800},
      {"transfer_time_limit=-3600", 1800},
      {"transfer_time_limit=", 1800},
      {"transfer_time_limit=ten", 1800},
      {"transfer_time_limit=5s", 1800},
      {"transfer_time_limit=2147483", 2147483},
      {"transfer_time_limit=2147484", 2147483},
      {"transfer_time_limit=99999999999999999999", 2147483},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(empty file)");
    // A new file each time, put in place by a rename: seen as a change
    // however little the text differs.
    {
      std::ofstream f(file + ".new", std::ios::trunc);
      if (c.line) f << c.line << "\n";
    }
    ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
    EXPECT_EQ(WebTransferTimeLimit(), c.seconds);
  }
  ::unsetenv("MIDVALE_SETTINGS");
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
