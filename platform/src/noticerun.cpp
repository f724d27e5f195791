/*
 * Lets nested NoticeRun scopes on one thread share a single delivery: the first
 * deliverChangeNotices inside them delivers, and later calls return until the outermost scope
 * ends.
 */
#include "zvplat/noticerun.h"

#include "zvplat/changewatch.h"

namespace zvplat {

namespace {
thread_local int runDepth = 0;
thread_local bool runDelivered = false;
}  // namespace

NoticeRun::NoticeRun() { ++runDepth; }

NoticeRun::~NoticeRun() {
  if (--runDepth == 0) runDelivered = false;
}

void deliverChangeNotices() {
  if (runDepth > 0 && runDelivered) return;
  ChangeWatch::get().deliver();
  if (runDepth > 0) runDelivered = true;
}

}  // namespace zvplat
