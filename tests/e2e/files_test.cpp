// The service's on-key file commands over the real middleware and the demo
// software key, spoken over the WebSocket as a page speaks them.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

#include "e2e_support.h"
#include "support.h"

namespace {

using e2e::Json;

// Each test gets a fresh demo service whose only allowed origin is the one given here, and a
// client already connected to its port; if either step fails, SetUp stops the test before any
// request is sent.
class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<e2e::DemoService>("http://localhost:8080");
    std::string why;
    ASSERT_TRUE(service->start(&why)) << why;
    ASSERT_TRUE(client.open(service->port()));
  }
  // Sends one request and parses the reply; a reply that is not JSON fails the test but still
  // comes back as a null Json, so callers must check it before reading members.
  Json ask(const std::string& request) {
    std::string reply = client.request(request);
    Json j(cJSON_Parse(reply.c_str()));
    EXPECT_TRUE(j) << request << " -> " << reply;
    return j;
  }
  std::unique_ptr<e2e::DemoService> service;
  svtest::Client client;
};

TEST_F(KeyFiles, CreateWriteListInspectReadDelete) {
  const std::string pin = service->pin();
  Json r = ask(R"({"FunName":"CreateFile","UserPin":")" + pin + R"(","Filename":"notes","DataLen":16})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(cJSON_IsTrue(e2e::member(r.get(), "Ret"))) << e2e::dump(r.get());
  // Creating the same name a second time must be refused while the first file still exists.
  r = ask(R"({"FunName":"CreateFile","UserPin":")" + pin + R"(","Filename":"notes","DataLen":16})");
  EXPECT_TRUE(cJSON_IsFalse(e2e::member(r.get(), "Ret"))) << "the file exists";

  r = ask(R"({"FunName":"WriteFile","UserPin":")" + pin + R"(","WriteFilename":"notes","Writedate":"hello"})");
  EXPECT_TRUE(cJSON_IsTrue(e2e::member(r.get(), "Ret"))) << e2e::dump(r.get());
  r = ask(R"({"FunName":"EnumFiles"})");
  EXPECT_NE(e2e::text(r.get(), "FileList").find("notes"), std::string::npos) << e2e::dump(r.get());
  r = ask(R"({"FunName":"GetFileInfo","FileName_get":"notes"})");
  // The reported size is the DataLen given at creation (16), not the five bytes written.
  EXPECT_EQ(e2e::number(r.get(), "FileSize"), 16) << e2e::dump(r.get());
  EXPECT_TRUE(cJSON_IsTrue(e2e::member(r.get(), "Ret")));
  r = ask(R"({"FunName":"ReadFile","FileName_read":"notes"})");
  EXPECT_EQ(e2e::text(r.get(), "OutDate"), "hello") << e2e::dump(r.get());
  EXPECT_EQ(e2e::number(r.get(), "Datasize"), 16);

  r = ask(R"({"FunName":"DeleteFile","DeletePin":")" + pin + R"(","DeleteFilename":"notes"})");
  EXPECT_TRUE(cJSON_IsTrue(e2e::member(r.get(), "Ret"))) << e2e::dump(r.get());
  r = ask(R"({"FunName":"GetFileInfo","FileName_get":"notes"})");
  EXPECT_TRUE(cJSON_IsFalse(e2e::member(r.get(), "Ret")));
  // After deletion the lookup fails and FileSize holds 0x0A000031 instead of a size.
  EXPECT_EQ(e2e::number(r.get(), "FileSize"), 0x0A000031) << e2e::dump(r.get());
}

}  // namespace
