// The key-pair notice (type 7): up until ZV_WindowClose(7).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "Dialex.h"
#include "window_base.h"
#include "window_types.h"
#include "zvlog.h"

namespace dialex {

namespace {

// Finishes its request with ZV_DLG_OK as soon as it is shown, then stays up until a close code
// reaches applyCode.
class NoticeWindow : public DialogWindow {
 public:
  NoticeWindow(RequestPtr req, ShowUIInfoBlock* block, const char* text)
      : DialogWindow(std::move(req), "", "dialex-notice") {
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_set_margin_start(label, 24);
    gtk_widget_set_margin_end(label, 24);
    gtk_widget_set_margin_top(label, 12);
    gtk_widget_set_margin_bottom(label, 12);
    gtk_container_add(GTK_CONTAINER(win_), label);
    // With no close box and the delete event ignored, applyCode is the only way this window ends.
    gtk_window_set_deletable(GTK_WINDOW(win_), FALSE);
    ignoreDeleteEvent();
    show();
    // The caller gets the window's id and returns; the block is not used again.
    GdkWindow* gw = gtk_widget_get_window(win_);
    // Used when there is no GdkWindow or it is not an X11 window, so the caller still gets a
    // nonzero id.
    uint32_t id = 1;
    if (gw && GDK_IS_X11_WINDOW(gw)) id = static_cast<uint32_t>(gdk_x11_window_get_xid(gw));
    block->window = id;
    ZVLOG(zvlog::I, 0, "ShowUIInfoProc WM_INITDIALOG, iswindow = %d", gw ? 1 : 0);
    req_->finish(ZV_DLG_OK);
  }

  // Whatever close code arrives, the window ends with 0.
  void applyCode(int) override { end(0); }
};

}  // namespace

void showNotice(RequestPtr req, ShowUIInfoBlock* block, const char* text) { new NoticeWindow(std::move(req), block, text); }

}  // namespace dialex
