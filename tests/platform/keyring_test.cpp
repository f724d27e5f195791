// Records in the user keyring: stored, read back only with their exact
// length, replaced, and missing under other names.
#include <gtest/gtest.h>
#include <keyutils.h>
#include <unistd.h>

#include <string>

#include "zvplat/keyring.h"

namespace {

using zvplat::KeyringResult;

TEST(Keyring, StoreLoadReplaceAndMissing) {
  const std::string name = "zvplat-test-" + std::to_string(getpid());
  char out[8] = {};
  ASSERT_EQ(KeyringResult::Ok, zvplat::keyringStore(name, "first", 6));
  EXPECT_EQ(KeyringResult::Ok, zvplat::keyringLoad(name, out, 6));
  EXPECT_STREQ("first", out);
  EXPECT_EQ(KeyringResult::Failed, zvplat::keyringLoad(name, out, 5));  // not the stored length
  ASSERT_EQ(KeyringResult::Ok, zvplat::keyringStore(name, "second", 7));
  EXPECT_EQ(KeyringResult::Ok, zvplat::keyringLoad(name, out, 7));
  EXPECT_STREQ("second", out);
  EXPECT_EQ(KeyringResult::Missing, zvplat::keyringLoad(name + "-other", out, 7));
  const long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", name.c_str(), 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(0, keyctl_invalidate(static_cast<key_serial_t>(id)));
}

}  // namespace
