// The export lock as another thread sees it: held for the whole body of every
// export frame, let go (however often the thread holds it) while an export
// waits for the network or a person, and held again afterwards.
#include <gtest/gtest.h>

#include <future>

#include "MidExport.h"
#include "MidState.h"

namespace {

// Whether a thread other than the caller finds the export lock free.
bool freeForOthers() {
  return std::async(std::launch::async, [] {
           if (!mid::ExportLock().try_lock()) return false;
           mid::ExportLock().unlock();
           return true;
         })
      .get();
}

TEST(ExportLock, EveryFrameHoldsItForTheWholeBody) {
  const mid::Frame frames[] = {mid::Frame::kTraced, mid::Frame::kVersion, mid::Frame::kSilent};
  for (mid::Frame f : frames) {
    bool before = false, after = false;
    // A body answering a status, and one answering a value beside its status.
    EXPECT_EQ(mid::Export(
                  [&] {
                    before = freeForOthers();
                    return 7u;
                  },
                  f),
              7u);
    EXPECT_EQ(mid::Export(
                  [&] {
                    after = freeForOthers();
                    return mid::Outcome{0, 3};
                  },
                  f),
              3u);
    EXPECT_FALSE(before) << "status body, frame " << static_cast<int>(f);
    EXPECT_FALSE(after) << "value body, frame " << static_cast<int>(f);
  }
  EXPECT_TRUE(freeForOthers()) << "an export left the lock held";
}

TEST(ExportLock, AWaitLetsItGoAsOftenAsHeldAndTakesItAgain) {
  bool during = false, afterWait = false;
  mid::Export([&] {
    return mid::Export([&] {  // an export's body calling another export: held twice
      {
        const mid::ExportUnlocked waiting;
        during = freeForOthers();
      }
      afterWait = freeForOthers();
      return 0u;
    });
  });
  EXPECT_TRUE(during) << "the lock stayed held while the export waited";
  EXPECT_FALSE(afterWait) << "the lock was not taken again after the wait";
  EXPECT_TRUE(freeForOthers()) << "the lock stayed held after the exports";
}

}  // namespace
