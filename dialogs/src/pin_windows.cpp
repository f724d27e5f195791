// PIN entry (type 2) over a dimmed backdrop with the keyboard held, and the
// PIN change (type 1).
#include <gtk/gtk.h>

#include "Dialex.h"
#include "pin_rule.h"
#include "secure_entry_buffer.h"
#include "texts.h"
#include "window_base.h"
#include "window_types.h"
#include "zvlog.h"

namespace dialex {

namespace {

// The entry keeps the only reference to the secure buffer after the unref. GTK's max length counts
// characters, not bytes.
GtkWidget* pinEntry() {
  GtkEntryBuffer* buf = secureEntryBufferNew();
  GtkWidget* e = gtk_entry_new_with_buffer(buf);
  g_object_unref(buf);
  gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
  gtk_entry_set_max_length(GTK_ENTRY(e), static_cast<gint>(kMaxPinBytes));
  gtk_entry_set_width_chars(GTK_ENTRY(e), 24);
  gtk_entry_set_input_purpose(GTK_ENTRY(e), GTK_INPUT_PURPOSE_PASSWORD);
  return e;
}

GtkEntryBuffer* bufferOf(GtkWidget* entry) { return gtk_entry_get_buffer(GTK_ENTRY(entry)); }

// Keys that would reach another program or the desktop while a PIN is typed.
bool isSwitchingKey(const GdkEventKey* e) {
  // Any Alt, Ctrl or Super combination counts, so Alt+Tab or Ctrl+C is swallowed too.
  if (e->state & (GDK_MOD1_MASK | GDK_CONTROL_MASK | GDK_SUPER_MASK)) return true;
  switch (e->keyval) {
    case GDK_KEY_Print:
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
      return true;
    default:
      // Plain F1 to F12 are caught as well.
      return e->keyval >= GDK_KEY_F1 && e->keyval <= GDK_KEY_F12;
  }
}

// A full-screen window that dims the desktop behind the PIN window.
GtkWidget* newBackdrop() {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(w), "dialex-backdrop", "Dialex");
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  GdkScreen* screen = gtk_widget_get_screen(w);
  // Translucent dimming needs both an RGBA visual and a compositor; otherwise the default visual
  // stays and the draw handler paints opaque.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen))
    gtk_widget_set_visual(w, rgba);
  // Cover every monitor; a window manager is asked for full screen as well.
  GdkDisplay* d = gdk_screen_get_display(screen);
  // Starts empty at the origin and grows by union; two monitors at (0,0,1920x1080) and
  // (1920,0,1280x1024) give (0,0,3200x1080).
  GdkRectangle all{0, 0, 0, 0};
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
    gdk_rectangle_union(&all, &r, &all);
  }
  gtk_window_move(GTK_WINDOW(w), all.x, all.y);
  gtk_window_set_default_size(GTK_WINDOW(w), all.width, all.height);
  gtk_window_fullscreen(GTK_WINDOW(w));
  gtk_widget_set_app_paintable(w, TRUE);
  // Paints 60% black when the RGBA visual was set above, otherwise opaque dark grey. SOURCE
  // replaces the pixels instead of blending over what was there.
  g_signal_connect(w, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer) -> gboolean {
                     if (gtk_widget_get_visual(widget) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
                       cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
                     else
                       cairo_set_source_rgb(cr, 0.16, 0.17, 0.19);
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   nullptr);
  // gtk_true returns TRUE, so a close request on the backdrop is refused; it goes only in the PIN
  // window's destructor.
  g_signal_connect(w, "delete-event", G_CALLBACK(gtk_true), nullptr);
  return w;
}

class VerifyPinWindow : public DialogWindow {
 public:
  explicit VerifyPinWindow(RequestPtr req) : DialogWindow(std::move(req), zh::kVerifyPinCaption, "dialex-pin") {
    // The backdrop is shown first so the PIN window can be transient for it and modal above it.
    backdrop_ = newBackdrop();
    gtk_widget_show_all(backdrop_);

    gtk_window_set_transient_for(GTK_WINDOW(win_), GTK_WINDOW(backdrop_));
    gtk_window_set_modal(GTK_WINDOW(win_), TRUE);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 10);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
    gtk_grid_attach(GTK_GRID(grid), gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG), 0, 0, 1,
                    2);
    GtkWidget* label = gtk_label_new(zh::kVerifyPinLabel);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_grid_attach(GTK_GRID(grid), label, 1, 0, 1, 1);
    entry_ = pinEntry();
    gtk_entry_set_activates_default(GTK_ENTRY(entry_), TRUE);
    gtk_grid_attach(GTK_GRID(grid), entry_, 1, 1, 1, 1);
    // Shortcuts are swallowed before anything else sees them.
    g_signal_connect(win_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer) -> gboolean {
                       return isSwitchingKey(e);
                     }),
                     nullptr);
    gtk_grid_attach(GTK_GRID(grid), okCancelRow(zh::kOk, zh::kCancel), 0, 2, 2, 1);
    gtk_container_add(GTK_CONTAINER(win_), grid);
    // A seat grab needs a mapped GdkWindow, hence the grab waits for map-event.
    g_signal_connect(win_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<VerifyPinWindow*>(self)->grabKeyboard();
                       return FALSE;
                     }),
                     this);
    show();
    gtk_widget_grab_focus(entry_);
  }

  // The pending retry source is removed first so its callback cannot run on a deleted window; then
  // the grab is released and the backdrop destroyed.
  ~VerifyPinWindow() override {
    if (grabRetry_) g_source_remove(grabRetry_);
    if (seat_) gdk_seat_ungrab(seat_);
    gtk_widget_destroy(backdrop_);
  }

 private:
  // Writes straight into the request's pin1. An empty PIN keeps the window open with kPinEmpty; a
  // failed conversion or a rule breach wipes pin1 and shows kPinInvalid; only a valid PIN ends the
  // window, with pin1 left filled for the caller.
  void onOk() override {
    zvsecret::SecretBuffer& pin = req_->pin1;
    bool gbk = secureEntryBufferToGbk(bufferOf(entry_), pin);
    if (gbk && pin.size() == 0) {
      showMessageBox(GTK_WINDOW(win_), zh::kMessageBoxCaption, zh::kPinEmpty, true);
      return;
    }
    if (!gbk || !IsValidPin(pin.data(), pin.size())) {
      pin.wipe();
      showMessageBox(GTK_WINDOW(win_), zh::kMessageBoxCaption, zh::kPinInvalid, true);
      return;
    }
    end(ZV_DLG_OK);
  }

  // Wiped before ending, so nothing typed reaches the caller on cancel.
  void onCancel() override {
    req_->pin1.wipe();
    end(ZV_DLG_ERR_NOT_OK);
  }

  // The keyboard goes to this window alone while it is up, in place of a
  // system-wide hook: the desktop's shortcuts cannot switch away.
  void grabKeyboard() {
    // Once the keyboard is held, a later map-event does not grab again.
    if (seat_) return;
    GdkWindow* gw = gtk_widget_get_window(win_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win_));
    // With owner_events FALSE, every keyboard event is reported to this window alone.
    GdkGrabStatus st = gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr,
                                     nullptr);
    if (st == GDK_GRAB_SUCCESS) {
      seat_ = seat;
      ZVLOG(zvlog::D, 0, "keyboard held");
      return;
    }
    // Another program may hold it for a moment; the entry works without it.
    if (++grabTries_ < 20 && !grabRetry_)
      grabRetry_ = g_timeout_add(100, +[](gpointer self) -> gboolean {
        auto* w = static_cast<VerifyPinWindow*>(self);
        // Zeroed before retrying, so grabKeyboard can schedule the next try and the destructor
        // does not remove a source that has already run.
        w->grabRetry_ = 0;
        w->grabKeyboard();
        return G_SOURCE_REMOVE;
      }, this);
    else if (grabTries_ >= 20)
      ZVLOG(zvlog::W, 0, "keyboard not held: %d", static_cast<int>(st));
  }

  GtkWidget* backdrop_;
  GtkWidget* entry_;
  GdkSeat* seat_ = nullptr;
  guint grabRetry_ = 0;
  int grabTries_ = 0;
};

// Three masked entries for the old, new and confirmed PIN, and a read-only row with the retry
// count.
class ChangePinWindow : public DialogWindow {
 public:
  ChangePinWindow(RequestPtr req, int retryCount)
      : DialogWindow(std::move(req), zh::kChangePinCaption, "dialex-changepin") {
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
    const char* labels[] = {zh::kOldPin, zh::kNewPin, zh::kConfirmPin, zh::kRetries};
    for (int i = 0; i < 4; ++i) {
      GtkWidget* l = gtk_label_new(labels[i]);
      gtk_widget_set_halign(l, GTK_ALIGN_END);
      gtk_grid_attach(GTK_GRID(grid), l, 0, i, 1, 1);
    }
    for (int i = 0; i < 3; ++i) {
      entries_[i] = pinEntry();
      gtk_entry_set_activates_default(GTK_ENTRY(entries_[i]), TRUE);
      gtk_grid_attach(GTK_GRID(grid), entries_[i], 1, i, 1, 1);
    }
    char tries[16];
    // 16 bytes hold any int in decimal, sign included.
    g_snprintf(tries, sizeof tries, "%d", retryCount);
    GtkWidget* retry = readOnlyEntry(tries, 24);
    gtk_grid_attach(GTK_GRID(grid), retry, 1, 3, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), okCancelRow("OK", "Cancel"), 0, 4, 2, 1);
    gtk_container_add(GTK_CONTAINER(win_), grid);
    show();
    gtk_widget_grab_focus(entries_[0]);
  }

 private:
  void onOk() override {
    zvsecret::SecretBuffer& oldPin = req_->pin1;
    zvsecret::SecretBuffer& newPin = req_->pin2;
    zvsecret::SecretBuffer confirm(64);
    // Every field holds at most a PIN's length of GBK text (its buffer sees to that).
    secureEntryBufferToGbk(bufferOf(entries_[0]), oldPin);
    secureEntryBufferToGbk(bufferOf(entries_[1]), newPin);
    secureEntryBufferToGbk(bufferOf(entries_[2]), confirm);
    // Only the first failing check chooses the message shown.
    PinChangeFault fault = checkPinChange(oldPin.data(), oldPin.size(), newPin.data(), newPin.size(),
                                          confirm.data(), confirm.size());
    if (fault == PinChangeFault::None) {
      end(ZV_DLG_OK);
      return;
    }
    // On any fault both request buffers are wiped, so the caller never gets a half-valid pair.
    oldPin.wipe();
    newPin.wipe();
    // OldTooLong is the only fault left for the last branch.
    const char* text = fault == PinChangeFault::OldEmpty      ? zh::kOldPinEmpty
                       : fault == PinChangeFault::NewEmpty    ? zh::kNewPinEmpty
                       : fault == PinChangeFault::NewMismatch ? zh::kNewPinMismatch
                       : fault == PinChangeFault::NewInvalid  ? zh::kNewPinInvalid
                                                              : zh::kOldPinTooLong;
    // The window stays open after the error, so the user can correct the fields.
    showMessageBox(GTK_WINDOW(win_), "Error", text, false);
  }

  void onCancel() override {
    req_->pin1.wipe();
    // Both PINs are wiped before ending, as in VerifyPinWindow::onCancel.
    req_->pin2.wipe();
    end(ZV_DLG_ERR_NOT_OK);
  }

  GtkWidget* entries_[3];
};

}  // namespace

// The window is not stored here; its lifetime is left to DialogWindow.
void showVerifyPin(RequestPtr req) { new VerifyPinWindow(std::move(req)); }
void showChangePin(RequestPtr req, int retryCount) { new ChangePinWindow(std::move(req), retryCount); }

}  // namespace dialex
