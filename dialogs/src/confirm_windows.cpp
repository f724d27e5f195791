// Press-the-key windows (types 3 and 6) with their countdown, the fingerprint
// window (type 4) and the message-compare window (type 5).
#include <gtk/gtk.h>

#include "Dialex.h"
#include "texts.h"
#include "window_base.h"
#include "window_types.h"
#include "zvlog.h"

namespace dialex {

namespace {

// Picture shown above the fingerprint prompt, loaded through libraryPicture in the same way as the
// ensure window's caller-supplied picture.
constexpr const char* kFingerprintPicture = "ZVFingerprint.gif";

// Prompt labels are built here so result texts can later replace them in place through
// gtk_label_set_text; they are centred and wrap at about 36 characters.
GtkWidget* messageLabel(const char* text) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(l), 36);
  return l;
}

// Countdown window for types 3 and 6, with caption and window name chosen by req->type. It ends in
// only two ways: a code from ZV_WindowClose through applyCode, or the countdown running out in
// tick. Both end with ZV_DLG_ERR_NOT_OK after a short delay.
class EnsureWindow : public DialogWindow {
 public:
  EnsureWindow(RequestPtr req, int seconds, const std::string& picture)
      : DialogWindow(req, text(req->type == ZV_ENSURE_WIN ? Text::EnsureCaption : Text::Ensure2Caption),
                     req->type == ZV_ENSURE_WIN ? "dialex-ensure" : "dialex-ensure2"),
        left_(seconds > 0 ? seconds : 0) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_box_pack_start(GTK_BOX(box), libraryPicture(picture), FALSE, FALSE, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new(text(Text::RemainTime)), FALSE, FALSE, 0);
    countdown_ = readOnlyEntry("", 8);
    gtk_box_pack_start(GTK_BOX(row), countdown_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
    message_ = messageLabel(text(Text::EnsurePrompt));
    gtk_box_pack_start(GTK_BOX(box), message_, FALSE, FALSE, 0);
    // The window has a Cancel button, kept hidden: only the key ends it.
    GtkWidget* cancel = gtk_button_new_with_label(text(Text::CancelButton));
    // No-show-all keeps the button out of show(), so it stays hidden even though it is packed.
    gtk_widget_set_no_show_all(cancel, TRUE);
    gtk_box_pack_start(GTK_BOX(box), cancel, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(win_), box);
    gtk_widget_set_size_request(win_, 340, -1);
    // Fills the entry before the first tick, so the full count, e.g. "30 s", is visible for the
    // first second.
    showCountdown();
    ignoreDeleteEvent();
    swallowConfirmKeys();
    // The unary + turns the capture-free lambda into a plain function pointer for the C timer
    // callback; G_SOURCE_CONTINUE makes it fire every 1000 ms.
    every(1000, +[](gpointer self) -> gboolean {
      static_cast<EnsureWindow*>(self)->tick();
      return G_SOURCE_CONTINUE;
    });
    show();
  }

  // The code is read relative to this window's own range. Type 3 uses 0..2 and type 6 uses 3..5.
  // For example, type 6 with code 4 gives i = 1 and shows the Cancelled text. Type 6 with code 0
  // gives i = -3 and only logs "default".
  void applyCode(int code) override {
    // Once ending, further codes are ignored, so the first code's text stays on screen.
    if (ending()) return;
    const int base = type() == ZV_ENSURE_WIN ? DEMLON_ENSURE_CHECK_SUCCESS : ZV_ENSURE2_CHECK_SUCCESS;
    static const char* const kNames[] = {"DEMLON_ENSURE_CHECK_SUCCESS", "DEMLON_ENSURE_CHECK_CANCEL",
                                         "DEMLON_ENSURE_CHECK_PINLOCK"};
    static const Text kTexts[] = {Text::Confirmed, Text::Cancelled, Text::PinLocked};
    const int i = code - base;
    if (i >= 0 && i < 3) {
      ZVLOG(zvlog::I, 0, "PreTranslateMessage: %s", kNames[i]);
      gtk_label_set_text(GTK_LABEL(message_), text(kTexts[i]));
    } else {
      ZVLOG(zvlog::I, 0, "PreTranslateMessage: default");
    }
    // Every code, known or not, ends the window with ZV_DLG_ERR_NOT_OK; the caller of
    // ZV_WindowClose already knows which outcome it sent.
    endAfter(1500, ZV_DLG_ERR_NOT_OK);
  }

 private:
  void showCountdown() {
    char s[32];
    g_snprintf(s, sizeof s, "%d s", left_);
    gtk_entry_set_text(GTK_ENTRY(countdown_), s);
  }

  // With seconds = 2, the display reads "2 s", then "1 s" after one tick and "0 s" after the
  // second. The third tick finds left_ == 0, shows CountdownEnded and ends the window.
  void tick() {
    if (type() == ZV_ENSURE_VERIFY) ZVLOG(zvlog::D, 0, "OnTimer = %d", left_);
    if (left_ > 0) {
      --left_;
      showCountdown();
      return;
    }
    ZVLOG(zvlog::I, 0, "OnTimer m_EditData= 0 Close");
    gtk_label_set_text(GTK_LABEL(message_), text(Text::CountdownEnded));
    // After the countdown text appears, type 3 ends 1.5 s later and type 6 ends 3 s later.
    endAfter(type() == ZV_ENSURE_WIN ? 1500 : 3000, ZV_DLG_ERR_NOT_OK);
  }

  // Seconds still to count down; it is never negative.
  int left_;
  GtkWidget* countdown_;
  GtkWidget* message_;
};

// Fingerprint window (type 4) showing retryCount. It ends through its visible Cancel button or
// through the codes sent by ZV_WindowClose.
class FingerprintWindow : public DialogWindow {
 public:
  FingerprintWindow(RequestPtr req, int retryCount)
      : DialogWindow(std::move(req), text(Text::FingerCaption), "dialex-finger") {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_box_pack_start(GTK_BOX(box), libraryPicture(kFingerprintPicture), FALSE, FALSE, 0);
    message_ = messageLabel(text(Text::FingerPrompt));
    gtk_box_pack_start(GTK_BOX(box), message_, FALSE, FALSE, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new(zh::kRetries), FALSE, FALSE, 0);
    char tries[16];
    g_snprintf(tries, sizeof tries, "%d", retryCount);
    gtk_box_pack_start(GTK_BOX(row), readOnlyEntry(tries, 6), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
    GtkWidget* buttons = buttonRow();
    GtkWidget* cancel = gtk_button_new_with_label(text(Text::CancelButton));
    gtk_container_add(GTK_CONTAINER(buttons), cancel);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(win_), box);
    gtk_widget_set_size_request(win_, 340, -1);
    // A click while the window is already ending does nothing; otherwise the canceling text shows
    // for 1.5 s before the window ends with ZV_DLG_ERR_NOT_OK.
    g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       auto* w = static_cast<FingerprintWindow*>(self);
                       if (w->ending()) return;
                       gtk_label_set_text(GTK_LABEL(w->message_), text(Text::FingerCanceling));
                       w->endAfter(1500, ZV_DLG_ERR_NOT_OK);
                     }),
                     this);
    ignoreDeleteEvent();
    swallowConfirmKeys();
    show();
  }

  // Failed and timeout only change the text and leave the window up, so a later code can still
  // arrive and end it. Success, cancel and unknown codes end it after their delays.
  void applyCode(int code) override {
    if (ending()) return;
    switch (code) {
      case ZV_FINGER_SUCCESS: say(Text::FingerSuccess, 1000); break;
      case ZV_FINGER_FAILED: say(Text::FingerFailed, 0); break;
      case ZV_FINGER_TIMEOUT: say(Text::FingerTimeout, 0); break;
      case ZV_FINGER_CANCEL: say(Text::FingerCancelled, 1500); break;
      default: say(Text::FingerUnknown, 1000); break;
    }
  }

 private:
  // Shows the text; with endMs the window ends that much later.
  void say(Text t, unsigned endMs) {
    gtk_label_set_text(GTK_LABEL(message_), text(t));
    // A zero delay keeps the window open.
    if (endMs) endAfter(endMs, ZV_DLG_ERR_NOT_OK);
  }

  GtkWidget* message_;
};

// Shows the caller's message (already UTF-8) for comparison with the key's display, together with
// OK and Cancel.
class VerifyMsgWindow : public DialogWindow {
 public:
  VerifyMsgWindow(RequestPtr req, const std::string& message)
      : DialogWindow(std::move(req), zh::kMessageCaption, "dialex-verifymsg") {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new(zh::kCompareMessage), FALSE, FALSE, 0);
    GtkWidget* msg = messageLabel(message.c_str());
    gtk_box_pack_start(GTK_BOX(box), msg, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), okCancelRow(zh::kConfirm, zh::kCancel), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(win_), box);
    show();
    // Focus goes to the window's default widget once it is shown, so a key press acts on it first.
    gtk_widget_grab_focus(gtk_window_get_default_widget(GTK_WINDOW(win_)));
  }

 private:
  // The key itself confirms: every way out of this window is OK.
  void onOk() override { end(ZV_DLG_OK); }
  void onCancel() override { end(ZV_DLG_OK); }
};

}  // namespace

// The new windows are not kept or deleted here; their lifetime rests on DialogWindow.
void showEnsure(RequestPtr req, int seconds, const std::string& picture) { new EnsureWindow(std::move(req), seconds, picture); }
void showFingerprint(RequestPtr req, int retryCount) { new FingerprintWindow(std::move(req), retryCount); }
void showVerifyMsg(RequestPtr req, const std::string& message) { new VerifyMsgWindow(std::move(req), message); }
// The code is handed to DialogWindow::applyToType for the window of this type; it must run on the
// GUI thread, which is where exports.cpp posts it.
void applyClose(int type, int code) { DialogWindow::applyToType(type, code); }

}  // namespace dialex
