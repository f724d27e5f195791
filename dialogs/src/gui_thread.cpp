/*
 * Runs the toolkit on one dedicated thread, hands work to it through the GLib idle queue, and lets
 * callers block on a Request until that thread finishes it. guiStart spawns guiThreadMain, waits
 * up to 20 seconds for its init report in the shared Gui state, and records one of three outcomes:
 * Running, Stopped (init failed and the thread is joined, so a later call may try again) or Hung
 * (no answer, so the thread is left detached and no further start is tried). Request::wait blocks
 * in 500 ms slices and returns kNotShown once the main loop has ended.
 */
#include "gui_thread.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zvlog.h"

namespace dialex {

namespace {
constexpr int kNotShown = 0x802;

enum class State { Stopped, Starting, Running, Hung };

struct Gui {
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Stopped;
  bool initDone = false;
  bool initOk = false;
  std::atomic<bool> alive{false};
};

Gui& gui() {
  static Gui* g = new Gui;  // the GUI thread may still run while the process exits
  return *g;
}

void guiThreadMain() {
  Gui& g = gui();
  // The host's locale is not ours to change (said once: a failed start leaves it said).
  static std::once_flag keepLocale;
  std::call_once(keepLocale, [] { gtk_disable_setlocale(); });
  bool ok = gtk_init_check(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.initDone = true;
    g.initOk = ok;
    // alive is set under the same lock as initOk, so guiStart sees both together.
    g.alive = ok;
  }
  g.cv.notify_all();
  if (!ok) return;
  gtk_main();
  // Cleared when gtk_main returns, so every pending Request::wait gives up with kNotShown at its
  // next slice.
  g.alive = false;
}

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

bool guiStart() {
  Gui& g = gui();
  std::unique_lock<std::mutex> lock(g.mu);
  while (g.state == State::Starting) g.cv.wait_for(lock, std::chrono::milliseconds(200));
  if (g.state == State::Running) return true;
  if (g.state == State::Hung) return false;
  g.state = State::Starting;
  // Reset before spawning, so a report left over from an earlier failed start is not taken for
  // this thread's.
  g.initDone = false;
  std::thread t(guiThreadMain);
  bool ready = g.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g.initDone; });
  if (ready && g.initOk) {
    t.detach();
    g.state = State::Running;
    g.cv.notify_all();
    return true;
  }
  ZVLOG(zvlog::E, kNotShown, "no display for the windows");
  if (ready) {
    lock.unlock();
    // The thread returns right after reporting a failed init, so the join is short; the lock is
    // released so the thread and other waiters are not held up meanwhile.
    t.join();
    lock.lock();
    g.state = State::Stopped;
  } else {
    t.detach();  // a display that does not answer: leave that thread be, and try no more
    g.state = State::Hung;
  }
  g.cv.notify_all();
  return false;
}

void guiPost(std::function<void()> fn) {
  // Each function is copied to the heap; runPosted removes its source after one run, and GLib then
  // calls freePosted to delete the copy.
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(fn)), freePosted);
}

void Request::finish(int result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first result is kept.
    if (done_) return;
    done_ = true;
    result_ = result;
  }
  cv_.notify_all();
}

bool Request::finished() {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

int Request::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!done_) {
    if (cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return done_; })) break;
    if (!gui().alive) return kNotShown;
  }
  return result_;
}

}  // namespace dialex
