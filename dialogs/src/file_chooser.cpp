// The file-open chooser of ZV_GetFilePath.
#include <gtk/gtk.h>

#include "texts.h"
#include "window_types.h"
#include "zvlog.h"
#include "zvplat/codepage.h"

namespace dialex {

namespace {
constexpr int kChosen = 1, kCancelled = 2, kFailed = 0;

void addFilter(GtkFileChooser* fc, const char* name, std::initializer_list<const char*> patterns) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, name);
  for (const char* p : patterns) gtk_file_filter_add_pattern(f, p);
  gtk_file_chooser_add_filter(fc, f);
}

struct Chooser {
  RequestPtr req;
};

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* c = static_cast<Chooser*>(data);
  int result = kFailed;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    result = kChosen;
    // Paths go back in the system's code page; one it cannot carry is a failure.
    if (name && *name && !zvplat::convertText(name, zvplat::CodePage::UTF8, zvplat::CodePage::GBK, c->req->path)) {
      ZVLOG(zvlog::E, 0, "chosen path has no GBK form");
      result = kFailed;
    }
    g_free(name);
  } else if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
    result = kCancelled;
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  c->req->finish(result);
  delete c;
}
}  // namespace

void showFileChooser(RequestPtr req) {
  GtkWidget* d = gtk_file_chooser_dialog_new(text(Text::FileChooserCaption), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                             text(Text::CancelButton), GTK_RESPONSE_CANCEL,
                                             text(Text::FileChooserOpen), GTK_RESPONSE_ACCEPT, nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(d), "dialex-file", "Dialex");
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, FALSE);
  addFilter(fc, "Text Files (*.txt)", {"*.txt"});
  addFilter(fc, "Word Documents (*.doc; *.docx)", {"*.doc", "*.docx"});
  addFilter(fc, "PDF Files (*.pdf)", {"*.pdf"});
  addFilter(fc, "All Files (*.*)", {"*"});
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  gtk_window_set_default_size(GTK_WINDOW(d), 760, 520);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  g_signal_connect(d, "response", G_CALLBACK(onResponse), new Chooser{std::move(req)});
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
}

}  // namespace dialex
