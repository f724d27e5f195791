// Tables of card commands against the scripted key: each row names the APDU
// it must send (none when the arguments are refused), the key's answer and
// the result the call must give. A call that succeeds leaves the answer in
// the output; one that gives 0x801000AA copies nothing.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "scripted_card.h"

namespace testcard {

struct CommandRow {
  const char* what;
  std::string cmd;  // expected APDU (hex); empty: nothing is sent
  std::string answer;
  uint32_t sw;
  uint32_t rc;
  std::function<uint32_t(void*)> call;
  bool answerReturned = true;  // the call hands the answer to its caller
};

// out and len are what the calls of the rows write to.
inline void RunRows(ScriptedCard& card, const std::vector<CommandRow>& rows, std::vector<uint8_t>& out,
                    const uint32_t& len) {
  for (const CommandRow& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = card.sent().size();
    if (!r.cmd.empty()) card.on(r.cmd, r.answer, r.sw);
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(r.rc, r.call(&card));
    EXPECT_EQ(before + (r.cmd.empty() ? 0 : 1), card.sent().size());
    const auto answer = Hex(r.answer);
    if (r.rc == 0 && !answer.empty() && r.answerReturned) {
      EXPECT_EQ(answer.size(), len);
      EXPECT_EQ(answer, std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(answer.size())));
    }
    if (r.rc == COS_ERR_SM2_BUFFER) {
      EXPECT_EQ(0xEE, out[0]) << "nothing is copied";
    }
  }
}

}  // namespace testcard
