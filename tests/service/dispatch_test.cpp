// The dispatcher, the reply conventions and the text routines.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "funcDeal.h"
#include "reply.h"
#include "request.h"
#include "textutil.h"
#include "zvencode.h"
#include "zvplat/codepage.h"

using namespace sockvane;

namespace {

// The reply is compared byte for byte, so the reply writer's layout (newlines, and a tab after
// each colon) is part of what is tested.
const char kVersionReply[] =
    "{\n\t\"FunName\":\t\"GetVersionInfo\",\n\t\"Version\":\t\"1.0.0.2311131\",\n\t\"Major\":\t\"1\",\n"
    "\t\"Minor\":\t\"0\",\n\t\"BuildVersion\":\t\"2311131\"\n}";

// buf is declared before rb, so it is built first and rb points into live storage; swapping the
// two members would leave rb with a dangling pointer.
struct ReplyStore {
  std::vector<char> buf = std::vector<char>(153600);
  ReplyBuffer rb{buf.data(), buf.size(), 0};
};

// Sizes are passed explicitly, so a request with an embedded NUL reaches Transform whole.
std::string transform(const std::string& request, int* result = nullptr) {
  ReplyStore r;
  int rv = Transform(request.data(), request.size(), r.rb);
  if (result) *result = rv;
  return std::string(r.rb.view());
}

}  // namespace

TEST(Dispatcher, RoutesByExactNameWhileMemberKeysIgnoreCase) {
  int rv = 1;
  // rv starts at 1, so the check shows that Transform itself set it to 0.
  EXPECT_EQ(transform(R"({"FunName":"GetVersionInfo"})", &rv), kVersionReply);
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(transform(R"({"funname":"GetVersionInfo"})"), kVersionReply);
  EXPECT_EQ(transform(" {\"FUNNAME\" : \"GetVersionInfo\", \"x\": [1,2]}\r\n"), kVersionReply);
  // The first of two members that differ only in case decides.
  EXPECT_EQ(transform(R"({"FunName":"GetVersionInfo","funName":"nothing"})"), kVersionReply);
  // Here the first member names an unknown command, so the empty reply comes back even though a
  // later member names a valid one.
  EXPECT_EQ(transform(R"({"FunName":"nothing","funName":"GetVersionInfo"})"), "");
}

TEST(Dispatcher, UndecodableRequestsGetTheEmptyReply) {
  // The cases with an embedded NUL carry the full length: bytes after the NUL count as trailing
  // input, and the request is rejected instead of being cut short.
  const std::string cases[] = {
      R"({"FunName":"getversioninfo"})",
      R"({"FunName":5})",
      R"({"FunName":null})",
      R"({"Other":"GetVersionInfo"})",
      R"(["FunName","GetVersionInfo"])",
      "",
      "not json",
      R"({"FunName":"GetVersionInfo"} trailing)",
      std::string(R"({"FunName":"GetVersionInfo"})") + '\0' + "tail",
      std::string(R"({"FunName":"GetVersionInfo)") + '\0' + R"("})",
      R"({"FunName":"GetVersionInfo")",
  };
  for (const auto& c : cases) {
    int rv = 0;
    EXPECT_EQ(transform(c, &rv), "") << c;
    // rv starts at 0, so the -1 must come from Transform.
    EXPECT_EQ(rv, -1) << c;
  }
  ReplyStore r;
  // A null request with zero length is rejected just like an empty one.
  EXPECT_EQ(Transform(nullptr, 0, r.rb), -1);
}

TEST(Dispatcher, TableHoldsEveryCommandInOrderAndUnbuiltOnesAnswerAsUnknown) {
  size_t n = 0;
  const Command* t = CommandTable(&n);
  // The fixed count and the entries at positions 0, 60, 61 and 115 pin the table's order.
  // Positions 4 to 6 share one routine, and "CreateCon" appears twice.
  ASSERT_EQ(n, 116u);
  EXPECT_STREQ(t[0].name, "WS_getKeySerial");
  EXPECT_STREQ(t[60].name, "GetPubKey");
  EXPECT_STREQ(t[61].name, "GetVersionInfo");
  EXPECT_STREQ(t[115].name, "ZV_GenECCKeyPair");
  EXPECT_EQ(t[4].routine, t[5].routine);  // one routine for the three import names
  EXPECT_EQ(t[5].routine, t[6].routine);
  int createCon = 0;
  for (size_t i = 0; i < n; ++i) createCon += std::strcmp(t[i].name, "CreateCon") == 0;
  EXPECT_EQ(createCon, 2);
  int rv = 0;
  EXPECT_EQ(transform(R"({"FunName":"WS_getseal"})", &rv), "");  // names are exact
  EXPECT_EQ(rv, -1);
}

TEST(Reply, NumbersAreReadFromTheDouble) {
  cJSON* req = cJSON_Parse(
      R"({"big":4294967295,"frac":3.9,"neg":-1,"negfrac":-2.5,"t":true,"f":false,"s":"5","huge":1e30})");
  // Lookups ignore key case. The double is truncated toward zero (3.9 gives 3) and saturates above
  // the u32 range (1e30 gives 0xFFFFFFFF). -1 gives 0xFFFFFFFF, true gives 1, and strings or
  // absent keys give 0.
  EXPECT_EQ(JsonU32(req, "BIG"), 4294967295u);
  EXPECT_EQ(JsonU32(req, "frac"), 3u);
  EXPECT_EQ(JsonU32(req, "neg"), 0xFFFFFFFFu);
  EXPECT_EQ(JsonU32(req, "t"), 1u);
  EXPECT_EQ(JsonU32(req, "f"), 0u);
  EXPECT_EQ(JsonU32(req, "s"), 0u);
  EXPECT_EQ(JsonU32(req, "absent"), 0u);
  EXPECT_EQ(JsonU32(req, "huge"), 0xFFFFFFFFu);
  // JsonInt truncates -2.5 to -2 and clamps 4294967295 to the int maximum, while JsonText returns
  // null for a number.
  EXPECT_EQ(JsonInt(req, "negfrac"), -2);
  EXPECT_EQ(JsonInt(req, "big"), 2147483647);
  EXPECT_STREQ(JsonText(req, "S"), "5");
  EXPECT_EQ(JsonText(req, "frac"), nullptr);
  cJSON_Delete(req);
}

TEST(Reply, EveryReplyIsUtf8AndFitsTheBuffer) {
  ReplyStore r;
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "FunName", "x");
  cJSON_AddStringToObject(o, "Gbk", "\xD5\xFD\xB3\xA3");      // GBK text of the middleware
  cJSON_AddStringToObject(o, "Broken", "a\xFF\xFE" "b");      // neither UTF-8 nor GBK
  cJSON_AddStringToObject(o, "Utf8", "\xE6\xAD\xA3\xE5\xB8\xB8");
  cJSON_AddStringToObject(o, "GbkBroken", "\xD5\xFD\xFF\xB3\xA3");  // 正, a bad byte, 常
  // WriteReply re-encodes each string. GBK text becomes UTF-8, UTF-8 text is kept, and the
  // "Broken" member is checked only by the overall UTF-8 test.
  ASSERT_EQ(WriteReply(o, r.rb), 0);
  std::string text(r.rb.view());
  EXPECT_TRUE(zvplat::isValidUtf8(text));
  EXPECT_NE(text.find("\"Gbk\":\t\"\xE6\xAD\xA3\xE5\xB8\xB8\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Utf8\":\t\"\xE6\xAD\xA3\xE5\xB8\xB8\""), std::string::npos);
  // Only the bad byte becomes U+FFFD (EF BF BD), and the characters on both sides survive.
  EXPECT_NE(text.find("\"GbkBroken\":\t\"\xE6\xAD\xA3\xEF\xBF\xBD\xE5\xB8\xB8\""), std::string::npos) << text;

  cJSON* big = cJSON_CreateObject();
  cJSON_AddStringToObject(big, "FunName", std::string(153600, 'x').c_str());
  // A reply that cannot fit fails as a whole: the length is 0 and the first byte is NUL, so no
  // partial text is left behind.
  EXPECT_EQ(WriteReply(big, r.rb), -1);
  EXPECT_EQ(r.rb.length, 0u);
  EXPECT_EQ(r.rb.data[0], '\0');
}

// Every block that cJSON frees while a reply is made or a request read: none
// may still hold the secret text it carried.
struct FreedBlocks {
  static inline const char* secret = "s3cret-PLAINTEXT";
  static inline int holdingSecret = 0;
  static void release(void* p) {
    // The scan covers the block's usable size, which can exceed the requested size, so stale bytes
    // past the used part also count.
    if (p && memmem(p, malloc_usable_size(p), secret, std::strlen(secret))) ++holdingSecret;
    std::free(p);
  }
  FreedBlocks() {
    cJSON_Hooks hooks{std::malloc, release};
    // The hooks replace cJSON's allocator for the whole process. The destructor passes null to
    // restore malloc and free, and the counter is reset for each case.
    cJSON_InitHooks(&hooks);
    holdingSecret = 0;
  }
  ~FreedBlocks() { cJSON_InitHooks(nullptr); }
};

TEST(Reply, NoFreedCopyOfAReplyOrRequestKeepsItsTexts) {
  ReplyStore r;
  size_t frame = 0;  // the reply's text around an empty "FunName"
  {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "FunName", "");
    ASSERT_EQ(WriteReply(o, r.rb), 0);
    // frame is the byte count the reply adds around an empty FunName value.
    frame = r.rb.length;
  }
  const std::string secret = FreedBlocks::secret;
  auto replyOf = [&](size_t length) {  // a reply text of that many bytes
    // The result is the secret padded with 'x' so the whole reply is exactly length bytes. length
    // must be at least frame plus the secret's size.
    return secret + std::string(length - frame - secret.size(), 'x');
  };
  struct Case {
    const char* what;
    std::string funName;  // for a reply
    std::string request;  // else a request
    int result;
  } cases[] = {
      {"a short reply", secret, "", 0},
      {"a reply that fills the buffer to its last byte", replyOf(r.buf.size() - 1), "", 0},
      {"a reply one byte too long", replyOf(r.buf.size()), "", -1},
      {"a reply text that is not UTF-8", secret + "\xFF", "", 0},
      {"a request", "", R"({"FunName":"GetVersionInfo","PIN":")" + secret + "\"}", 0},
      {"a request with bytes after its JSON", "", R"({"FunName":"GetVersionInfo","PIN":")" + secret + "\"} x", -1},
  };
  for (const Case& c : cases) {
    FreedBlocks freed;
    int rv;
    if (c.request.empty()) {
      cJSON* o = cJSON_CreateObject();
      cJSON_AddStringToObject(o, "FunName", c.funName.c_str());
      rv = WriteReply(o, r.rb);
      if (rv == 0) {
        // On success the reply must contain the secret, which proves that the freed-block check
        // has something to find.
        EXPECT_NE(r.rb.view().find(secret), std::string::npos) << c.what;
      }
    } else {
      rv = Transform(c.request.data(), c.request.size(), r.rb);
    }
    EXPECT_EQ(rv, c.result) << c.what;
    // No freed block may keep the secret, whether the call succeeded or failed.
    EXPECT_EQ(FreedBlocks::holdingSecret, 0) << c.what;
  }
}

TEST(TextRoutines, JoinMultiString) {
  struct Case {
    std::string list;
    const char* joined;
  } cases[] = {
      {std::string("KEY1\0KEY2\0\0", 11), "KEY1|KEY2"},
      {std::string("KEY1\0\0", 6), "KEY1"},
      {std::string("\0\0", 2), ""},
      {std::string("A\0B\0C\0\0", 7), "A|B|C"},
  };
  // Each separating NUL becomes '|', and the terminating double NUL ends the text, so a list of
  // only "\0\0" joins to "".
  for (auto& c : cases) EXPECT_STREQ(JoinMultiString(&c.list[0], c.list.size()), c.joined);
  // A list that runs to the end of its buffer is never read past it.
  std::string unterminated("AB\0CD", 5);
  JoinMultiString(&unterminated[0], unterminated.size());
  // The one inner NUL becomes '|', and nothing is written past the fifth byte.
  EXPECT_EQ(unterminated, std::string("AB|CD", 5));
}

TEST(TextRoutines, HexAndCodePages) {
  const uint8_t b[] = {0x0A, 0xFF};
  // Each byte gives two uppercase hex digits, and a zero length gives "".
  EXPECT_EQ(HexEncode(b, 2), "0AFF");
  EXPECT_EQ(HexEncode(b, 0), "");
  EXPECT_EQ(AnsiToUtf8("\xD5\xFD\xB3\xA3"), "\xE6\xAD\xA3\xE5\xB8\xB8");  // 正常
  std::string ansi;
  EXPECT_TRUE(Utf8ToAnsi("\xE6\xAD\xA3\xE5\xB8\xB8", ansi));
  EXPECT_EQ(ansi, "\xD5\xFD\xB3\xA3");
  // Whole or not at all: a character GBK lacks is never turned into another.
  EXPECT_FALSE(Utf8ToAnsi("a\xF0\x9F\x98\x80z", ansi));
  // After a failed conversion, the output string is left empty.
  EXPECT_EQ(ansi, "");
  EXPECT_FALSE(Utf8ToAnsi("\xED\x95\x9C", ansi));  // 한
  // Each second byte of these two-byte characters equals the ASCII code of '|' or '\', and it
  // stays inside its character.
  EXPECT_EQ(AnsiToUtf8("\x83\x7C|\x81\x5C"), "\xE5\x84\x84|\xE4\xB9\x97");  // 億|乗
  // An invalid byte becomes U+FFFD, and the ASCII bytes around it are kept.
  EXPECT_EQ(AnsiToUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToWireText("plain"), "plain");
}

// A GBK text with a broken character keeps every other one: the broken one
// alone becomes U+FFFD, whatever stands beside it.
TEST(TextRoutines, BrokenGbkCharacterAloneIsReplaced) {
  const std::string zheng = "\xD5\xFD", chang = "\xB3\xA3";                  // 正 常
  const std::string zhengU = "\xE6\xAD\xA3", changU = "\xE5\xB8\xB8", bad = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string gbk, utf8;
  } cases[] = {
      {"bad byte between", zheng + "\xFF" + chang, zhengU + bad + changU},
      {"bad byte first", "\xFF" + zheng + chang, bad + zhengU + changU},
      {"lone lead byte last", zheng + chang + "\xD5", zhengU + changU + bad},
      {"lead byte before ASCII", zheng + "\xD5" "0" + chang, zhengU + bad + "0" + changU},
      {"unassigned pair", zheng + "\xD7\xFA" + chang, zhengU + bad + changU},
      {"two bad bytes", zheng + "\xFF\xFF" + chang, zhengU + bad + bad + changU},
      {"trail bytes of | and \\ kept in their characters", "\x83\x7C\xFF|\x81\x5C",
       "\xE5\x84\x84" + bad + "|\xE4\xB9\x97"},
  };
  // A lead byte followed by ASCII is not a pair: only the lead byte is replaced, and the '0'
  // survives.
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiToUtf8(c.gbk), c.utf8) << c.what;
    // ToWireText must agree with AnsiToUtf8 on every GBK case.
    EXPECT_EQ(ToWireText(c.gbk), c.utf8) << c.what;
  }
}
