// A thread's run of work that looks at the change notices once.
//
// Settings and kept listings ask ChangeWatch::deliver() before they trust
// what they kept, one system call each. While a NoticeRun is open on the
// thread (an interface call opens one around its work), the first of them
// delivers and the others trust that look: a change finished before the run's
// first look is seen in the run, one made during the run by the next run.
// Runs nest; the outermost one decides.
#pragma once

namespace zvplat {

class NoticeRun {
 public:
  NoticeRun();
  ~NoticeRun();
  NoticeRun(const NoticeRun&) = delete;
  NoticeRun& operator=(const NoticeRun&) = delete;
};

// ChangeWatch::get().deliver(), unless the thread's open run has done it.
void deliverChangeNotices();

}  // namespace zvplat
