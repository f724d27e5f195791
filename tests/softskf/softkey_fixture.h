// A private store with one software key (KEY1: application APP, SM2
// container SM2) for each test, and scoped handles that close themselves.
#pragma once

#include <gtest/gtest.h>

#include <softskf_fixture.h>

#include "skf_api.h"

// The starting user and administrator PINs of every key that keySpec describes.
constexpr char kUserPin[] = "111111";
constexpr char kSoPin[] = "888888";
// Sixteen characters used as the raw 16 bytes of the SM4 device authentication key; tests build
// that key as Bytes(kDevKey, kDevKey + 16).
constexpr char kDevKey[] = "1234567812345678";

// Label and serial follow the name, e.g. KEY1 gives KEY1-label and SN-KEY1, as the device
// information test checks. type decides which of the two loaded libraries lists the key.
inline softskf::fixture::DeviceSpec keySpec(const std::string& name, uint32_t type = 1) {
  softskf::fixture::DeviceSpec d;
  d.name = name;
  d.label = name + "-label";
  d.serial = "SN-" + name;
  d.devKey = kDevKey;
  d.keyType = type;
  d.app = "APP";
  d.userPin = kUserPin;
  d.soPin = kSoPin;
  return d;
}

class SoftKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every SKF name must resolve before a test runs, or its calls would go through null pointers.
    ASSERT_EQ(skf.resolved, SKF_FUNCTION_COUNT);
    addKey("KEY1");
  }
  void TearDown() override {
    // Clears any fault plan so that it cannot reach the next test, then requires every handle to
    // be closed, so tests close their own handles, mostly through Open.
    skf.setFault(nullptr);
    EXPECT_EQ(skf.openHandles(), 0u) << "handles left open";
  }
  // container false leaves a key with only its application, for tests that list or connect keys.
  // The container can only be made after its device.
  void addKey(const std::string& name, uint32_t type = 1, bool container = true) {
    std::string err;
    ASSERT_TRUE(softskf::fixture::createDevice(env.storeDir(), keySpec(name, type), &err)) << err;
    if (container) {
      softskf::fixture::ContainerSpec c;
      c.device = name;
      c.container = "SM2";
      c.commonName = "Alice";
      ASSERT_TRUE(softskf::fixture::createSm2Container(env.storeDir(), c, &err)) << err;
    }
  }
  // Marks the key absent and then present again; the tests show this ends logins and makes handles
  // opened before it answer SAR_DEVICE_REMOVED.
  void replug(const std::string& name) {
    std::string err;
    ASSERT_TRUE(softskf::fixture::setPresent(env.storeDir(), name, false, "", &err)) << err;
    ASSERT_TRUE(softskf::fixture::setPresent(env.storeDir(), name, true, "", &err)) << err;
  }

  // Each test gets its own store directory, while skf is the library loaded once and shared by
  // every test in the program.
  softskf::fixture::TempStore env;
  SkfApi& skf = skfType1();
};

// Device, application and container opened in turn (each only when the one
// before opened), closed in reverse order.
struct Open {
  // Each step runs only while rc is SAR_OK, so rc keeps the first failure's code. A null appName
  // stops after the device, a null conName after the application.
  Open(SkfApi& s, const char* device, const char* appName = "APP", const char* conName = "SM2") : skf(s) {
    rc = skf.SKF_ConnectDev(const_cast<char*>(device), &dev);
    if (rc == SAR_OK && appName) rc = skf.SKF_OpenApplication(dev, const_cast<char*>(appName), &app);
    if (rc == SAR_OK && appName && conName) rc = skf.SKF_OpenContainer(app, const_cast<char*>(conName), &con);
  }
  // Handles that were never opened stay null and are skipped; closing runs container, application,
  // device.
  ~Open() {
    if (con) skf.SKF_CloseContainer(con);
    if (app) skf.SKF_CloseApplication(app);
    if (dev) skf.SKF_DisConnectDev(dev);
  }
  // The retry count is dropped; tests that check it call SKF_VerifyPIN themselves.
  ULONG login(const char* pin = kUserPin) {
    ULONG retry = 0;
    return skf.SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(pin), &retry);
  }
  SkfApi& skf;
  // Stays SAR_FAIL until the device connect returns.
  ULONG rc = SAR_FAIL;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
};
