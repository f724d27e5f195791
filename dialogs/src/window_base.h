// What the windows share: the window object's life, the registry that
// ZV_WindowClose reaches them through, and a few building blocks.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "gui_thread.h"

namespace dialex {

class DialogWindow {
 public:
  // wmName: the window's class name, by which tests and tools find it.
  DialogWindow(RequestPtr req, const char* title, const char* wmName);
  virtual ~DialogWindow();
  DialogWindow(const DialogWindow&) = delete;
  DialogWindow& operator=(const DialogWindow&) = delete;

  GtkWidget* window() const { return win_; }
  int type() const { return req_->type; }
  virtual void applyCode(int /*code*/) {}

  // Ends the window now: finishes the request and deletes this object.
  void end(int result);
  // Shows the ending: the window ends after ms; later codes are ignored.
  void endAfter(unsigned ms, int result);
  bool ending() const { return ending_; }

  // Every window of the type that is up, for each code of ZV_WindowClose.
  static void applyToType(int type, int code);

 protected:
  // Starts a repeating timer; stopped when the window ends.
  void every(unsigned ms, gboolean (*fn)(gpointer));
  void stopTimer();
  // The window ignores close requests of the window manager (Alt+F4, close box).
  void ignoreDeleteEvent();
  // The window swallows Escape and Enter.
  void swallowConfirmKeys();
  void show();
  // A row of OK and Cancel buttons, OK the default. Cancel, Escape and the
  // close box call onCancel.
  GtkWidget* okCancelRow(const char* okText, const char* cancelText);
  virtual void onOk() {}
  virtual void onCancel() {}

  GtkWidget* win_;
  RequestPtr req_;

 private:
  bool ending_ = false;
  guint timer_ = 0;
  guint endTimer_ = 0;
  int endResult_ = 0;
};

// A message box over parent (modal to it); logs its text.
void showMessageBox(GtkWindow* parent, const char* caption, const char* text, bool errorIcon);
// An animated picture from the library's folder; empty when it does not load.
GtkWidget* libraryPicture(const std::string& name);
// A read-only entry for a number shown to the user.
GtkWidget* readOnlyEntry(const char* text, int widthChars);
// A row of buttons at the end of a window.
GtkWidget* buttonRow();

}  // namespace dialex
