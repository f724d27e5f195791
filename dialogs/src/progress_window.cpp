// The progress window: shown by ZV_Progress_Init, fed by ZV_Progress_Update,
// closed by ZV_Progress_Final; its close box does nothing.
#include <gtk/gtk.h>

#include "handoff.h"
#include "texts.h"
#include "window_base.h"
#include "window_types.h"

namespace dialex {

namespace {

// The static current() pointer lets progressUpdate and progressClose find the window, checked by
// its generation.
class ProgressWindow : public DialogWindow {
 public:
  ProgressWindow(RequestPtr req, int kind, uint64_t gen)
      : DialogWindow(std::move(req), progressCaption(kind), "dialex-progress"), gen_(gen) {
    bar_ = gtk_progress_bar_new();
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), 0.0);
    gtk_widget_set_size_request(bar_, 320, -1);
    gtk_container_add(GTK_CONTAINER(win_), bar_);
    ignoreDeleteEvent();
    show();
    // Set after show; a newer window replaces the pointer to any older one.
    current() = this;
  }
  ~ProgressWindow() override {
    // Cleared only while still current, so destroying an older window does not unregister a newer
    // one.
    if (current() == this) current() = nullptr;
  }

  static ProgressWindow*& current() {
    static ProgressWindow* w = nullptr;
    return w;
  }

  uint64_t gen() const { return gen_; }
  // The fraction is percent / 100, so 37 gives 0.37.
  void set(int percent) { gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), percent / 100.0); }

 private:
  uint64_t gen_;
  GtkWidget* bar_;
};

// Null when no window exists or its generation differs, so a late message for an ended window is
// dropped.
ProgressWindow* progressOf(uint64_t gen) {
  ProgressWindow* w = ProgressWindow::current();
  return w && w->gen() == gen ? w : nullptr;
}

}  // namespace

void showProgress(RequestPtr req, int kind, uint64_t gen) { new ProgressWindow(std::move(req), kind, gen); }

void progressUpdate(uint64_t gen, int percent) {
  // Clamped to 0..100: −5 shows as 0 and 140 as 100.
  if (ProgressWindow* w = progressOf(gen)) w->set(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

void progressClose(uint64_t gen) {
  // A matching window ends with 1; any other generation is ignored.
  if (ProgressWindow* w = progressOf(gen)) w->end(1);
}

}  // namespace dialex
