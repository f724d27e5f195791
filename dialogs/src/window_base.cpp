/*
 * Gives every dialog window a common lifetime. The constructor creates a centered, non-resizable,
 * always-on-top toplevel and registers the object under its request type, and end() tears it down
 * and finishes the request. The registry lets applyToType hand a close code to each live window of
 * a type. A window ends either at once through end() or after a delay through endAfter(), which
 * also stops its repeating timer; after either, the object is deleted and must not be used. The
 * remaining functions are helpers for building windows and message boxes.
 */
#include "window_base.h"

#include <map>

#include "Dialex.h"
#include "handoff.h"
#include "zvlog.h"
#include "zvplat/codepage.h"
#include "zvplat/modules.h"

namespace dialex {

namespace {
// Maps a request type to each live window of that type, and several windows may share a type. The
// map is allocated once and never freed.
std::multimap<int, DialogWindow*>& registry() {
  static auto* r = new std::multimap<int, DialogWindow*>;  // GUI thread only
  return *r;
}

// Types whose window reports its type to closeMailbox() when destroyed.
bool reachedByClose(int type) {
  return type == ZV_ENSURE_WIN || type == ZV_FINGURE_WIN || type == ZV_ENSURE_VERIFY || type == ZV_SHOWUI_INFO;
}
}  // namespace

DialogWindow::DialogWindow(RequestPtr req, const char* title, const char* wmName) : req_(std::move(req)) {
  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win_), title);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(win_), wmName, "Dialex");
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_resizable(GTK_WINDOW(win_), FALSE);
  gtk_window_set_position(GTK_WINDOW(win_), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(win_), TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(win_), 12);
  registry().emplace(req_->type, this);
}

// Removes only this object's single registry entry, then, for the reachedByClose types, reports
// the closing to closeMailbox().
DialogWindow::~DialogWindow() {
  for (auto it = registry().begin(); it != registry().end(); ++it)
    if (it->second == this) {
      registry().erase(it);
      break;
    }
  if (reachedByClose(req_->type)) closeMailbox().closed(req_->type);
}

void DialogWindow::end(int result) {
  stopTimer();
  if (endTimer_) g_source_remove(endTimer_);
  endTimer_ = 0;
  GtkWidget* w = win_;
  win_ = nullptr;
  // Copied because delete this destroys req_; the copy keeps the request usable for finish().
  RequestPtr req = req_;
  delete this;  // leaves the registry before the caller is woken
  gtk_widget_destroy(w);
  req->finish(result);
}

void DialogWindow::endAfter(unsigned ms, int result) {
  // ending_ stays set, so a second endAfter keeps the first result.
  if (ending_) return;
  ending_ = true;
  stopTimer();
  endResult_ = result;
  endTimer_ = g_timeout_add(ms, +[](gpointer self) -> gboolean {
    auto* w = static_cast<DialogWindow*>(self);
    // Cleared first so end() does not remove the source being dispatched; returning
    // G_SOURCE_REMOVE takes care of it.
    w->endTimer_ = 0;
    w->end(w->endResult_);
    return G_SOURCE_REMOVE;
  }, this);
}

void DialogWindow::applyToType(int type, int code) {
  // Targets are copied out first because applyCode may end a window. Ending erases its registry
  // entry and would invalidate the range being walked.
  std::vector<DialogWindow*> targets;
  auto range = registry().equal_range(type);
  for (auto it = range.first; it != range.second; ++it) targets.push_back(it->second);
  for (DialogWindow* w : targets) w->applyCode(code);
}

void DialogWindow::every(unsigned ms, gboolean (*fn)(gpointer)) {
  // Each window has one repeating timer: a new one replaces the old, and fn receives this.
  stopTimer();
  timer_ = g_timeout_add(ms, fn, this);
}

void DialogWindow::stopTimer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

void DialogWindow::ignoreDeleteEvent() {
  g_signal_connect(win_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     ZVLOG(zvlog::D, 0, "close request ignored");
                     // Returning TRUE stops the default handler, which would destroy the window.
                     return TRUE;
                   }),
                   nullptr);
}

void DialogWindow::swallowConfirmKeys() {
  g_signal_connect(win_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer) -> gboolean {
                     // TRUE for these keys stops further handling, such as activating a default
                     // button; other keys pass on.
                     return e->keyval == GDK_KEY_Escape || e->keyval == GDK_KEY_Return ||
                            e->keyval == GDK_KEY_KP_Enter || e->keyval == GDK_KEY_ISO_Enter;
                   }),
                   nullptr);
}

void DialogWindow::show() {
  gtk_widget_show_all(win_);
  gtk_window_present(GTK_WINDOW(win_));
}

GtkWidget* DialogWindow::okCancelRow(const char* okText, const char* cancelText) {
  GtkWidget* row = buttonRow();
  GtkWidget* ok = gtk_button_new_with_label(okText);
  GtkWidget* cancel = gtk_button_new_with_label(cancelText);
  gtk_container_add(GTK_CONTAINER(row), ok);
  gtk_container_add(GTK_CONTAINER(row), cancel);
  gtk_widget_set_can_default(ok, TRUE);
  gtk_window_set_default(GTK_WINDOW(win_), ok);
  g_signal_connect(ok, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<DialogWindow*>(self)->onOk();
                   }),
                   this);
  g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<DialogWindow*>(self)->onCancel();
                   }),
                   this);
  // Returning TRUE keeps the window alive, and onCancel decides how it ends.
  g_signal_connect(win_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<DialogWindow*>(self)->onCancel();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(win_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     // Only Escape maps to Cancel; Enter is left to the default OK button.
                     if (e->keyval != GDK_KEY_Escape) return FALSE;
                     static_cast<DialogWindow*>(self)->onCancel();
                     return TRUE;
                   }),
                   this);
  return row;
}

void showMessageBox(GtkWindow* parent, const char* caption, const char* text, bool errorIcon) {
  ZVLOG(zvlog::I, 0, "MessageBox: %s", zvplat::utf8ToGbk(text).c_str());
  GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          errorIcon ? GTK_MESSAGE_ERROR : GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE,
                                          "%s", text);
  gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(box), caption);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(box), "dialex-message", "Dialex");
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  // Any response, including closing, destroys the box; the function returns without waiting for
  // it.
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(box);
  gtk_window_present(GTK_WINDOW(box));
}

GtkWidget* libraryPicture(const std::string& name) {
  // Resolved once, from the folder of the module containing this function.
  static const std::string dir = zvplat::moduleDir(reinterpret_cast<const void*>(&libraryPicture));
  std::string path = zvplat::joinPath(dir, name);
  GError* err = nullptr;
  // An empty name skips loading but still logs and returns an empty image.
  GdkPixbufAnimation* anim = name.empty() ? nullptr : gdk_pixbuf_animation_new_from_file(path.c_str(), &err);
  if (!anim) {
    ZVLOG(zvlog::W, 0, "picture not loaded: %s", zvplat::utf8ToGbk(path).c_str());
    if (err) g_error_free(err);
    return gtk_image_new();
  }
  GtkWidget* img = gtk_image_new_from_animation(anim);
  // The image keeps its own reference, so the local one is dropped.
  g_object_unref(anim);
  return img;
}

GtkWidget* readOnlyEntry(const char* text, int widthChars) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(e), text);
  gtk_editable_set_editable(GTK_EDITABLE(e), FALSE);
  gtk_widget_set_can_focus(e, FALSE);
  gtk_entry_set_width_chars(GTK_ENTRY(e), widthChars);
  return e;
}

GtkWidget* buttonRow() {
  GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(row), 8);
  return row;
}

}  // namespace dialex
