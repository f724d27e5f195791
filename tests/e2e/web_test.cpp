// A real browser drives the real service over the demo software key: pages
// served from 127.0.0.1 talk to ws://127.0.0.1:<port> as a web application does.
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"

namespace {

using e2e::Json;

// One page server whose origin the service allows, and one it does not.
class WebPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(allowed.start());
    ASSERT_TRUE(other.start());
    service = std::make_unique<e2e::DemoService>(allowed.origin());
    std::string why;
    ASSERT_TRUE(service->start(&why)) << why;
  }

  Json run(e2e::PageServer& server, const std::string& flow, const std::string& data = "") {
    std::string why;
    std::string query = "/sign.html?ws=" + std::to_string(service->port()) + "&flow=" + flow +
                        "&pin=" + service->pin() + "&data=" + data;
    Json j = e2e::runPage(server, query, 30000, &why);
    EXPECT_TRUE(j) << why;
    if (j) {
      EXPECT_EQ(e2e::text(j.get(), "error"), "") << cJSON_Print(j.get());
    }
    return j;
  }

  e2e::PageServer allowed, other;
  std::unique_ptr<e2e::DemoService> service;
};

TEST_F(WebPage, AllowedPageListsTheKeyAndOtherOriginIsRefused) {
  Json ok = run(allowed, "keys");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(cJSON_IsTrue(e2e::member(ok.get(), "opened")));
  const cJSON* version = e2e::member(ok.get(), "version");
  EXPECT_EQ(e2e::text(version, "FunName"), "GetVersionInfo");
  EXPECT_NE(e2e::text(version, "Version"), "");
  const cJSON* keys = e2e::member(ok.get(), "keys");
  EXPECT_EQ(e2e::number(keys, "Status"), 0) << cJSON_Print(ok.get());
  const cJSON* list = e2e::member(keys, "KeySerialArray");
  ASSERT_EQ(cJSON_GetArraySize(list), 1) << cJSON_Print(ok.get());
  EXPECT_EQ(e2e::text(cJSON_GetArrayItem(list, 0), "DeviceName"), "VorsanDemo");
  EXPECT_EQ(e2e::text(cJSON_GetArrayItem(list, 0), "KeySerial"), "VD0001");

  // Same service, same page, another origin: refused at the handshake.
  Json refused = run(other, "version");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(cJSON_IsFalse(e2e::member(refused.get(), "opened"))) << cJSON_Print(refused.get());
  EXPECT_EQ(e2e::number(refused.get(), "closeCode"), 1006);
  EXPECT_NE(service->log().find(other.origin()), std::string::npos) << "the refusal names the origin";
}

}  // namespace
