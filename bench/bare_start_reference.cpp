// The start-up benchmark's reference: a bare GTK 3 + WebKitGTK program that
// does what the console's start does for a user and nothing more. It shows
// a login dialog titled "PTT" of the console's size with the same three
// fields and two buttons; Return (its default button) hides it and opens a
// window of the screen's size, titled "PTT", whose web view loads the page
// named on the command line (the demo service's start page). Closing either
// window ends it.
//
// It writes the steps the benchmark reads to standard error in the
// console's own form, "start-up: STEP at T ms (+D ms)", T on the monotonic
// clock, from "main entered" through "Enter" to "page loaded".
//
// Usage: bare_start_reference URL
// One thread (GTK's).
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

double MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double g_previous_ms = 0;

void Step(const char* step, double at_ms) {
  std::fprintf(stderr, "start-up: %s at %.3f ms (+%.3f ms)\n", step, at_ms,
               g_previous_ms == 0 ? 0 : at_ms - g_previous_ms);
  std::fflush(stderr);
  g_previous_ms = at_ms;
}

const char* g_url = nullptr;
GtkWidget* g_dialog = nullptr;

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) Step("page loaded", MonotonicMs());
}

void OpenMainWindow() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "PTT");
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  gtk_window_set_default_size(GTK_WINDOW(window), screen.width, screen.height);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(window);
  Step("main window shown", MonotonicMs());
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  Step("browser made", MonotonicMs());
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), g_url);
  Step("start page requested", MonotonicMs());
}

void OnEnter(GtkWidget*, gpointer) {
  Step("Enter", MonotonicMs());
  gtk_widget_hide(g_dialog);
  OpenMainWindow();
}

GtkWidget* Field(GtkGrid* grid, int row, const char* label, const char* text, bool masked) {
  gtk_grid_attach(grid, gtk_label_new(label), 0, row, 1, 1);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text);
  gtk_entry_set_visibility(GTK_ENTRY(entry), !masked);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_grid_attach(grid, entry, 1, row, 2, 1);
  return entry;
}

void OpenLoginDialog() {
  g_dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_dialog), "PTT");
  // The console's login dialog's size.
  gtk_window_set_default_size(GTK_WINDOW(g_dialog), 463, 157);
  g_signal_connect(g_dialog, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* grid = gtk_grid_new();
  GtkWidget* first = Field(GTK_GRID(grid), 0, "Please inter your IP:", "127.0.0.1", false);
  Field(GTK_GRID(grid), 1, "Your Number:", "1001", false);
  Field(GTK_GRID(grid), 2, "Your Password:", "demo", true);
  GtkWidget* enter = gtk_button_new_with_label("Enter");
  GtkWidget* quit = gtk_button_new_with_label("Quit");
  gtk_widget_set_can_default(enter, TRUE);
  g_signal_connect(enter, "clicked", G_CALLBACK(OnEnter), nullptr);
  g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), g_dialog);
  gtk_grid_attach(GTK_GRID(grid), enter, 1, 3, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), quit, 2, 3, 1, 1);
  gtk_container_add(GTK_CONTAINER(g_dialog), grid);
  gtk_window_set_default(GTK_WINDOW(g_dialog), enter);
  gtk_window_set_position(GTK_WINDOW(g_dialog), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(g_dialog);
  gtk_widget_grab_focus(first);
}

}  // namespace

int main(int argc, char** argv) {
  const double entered_ms = MonotonicMs();
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_start_reference URL\n");
    return 2;
  }
  g_url = argv[1];
  Step("main entered", entered_ms);
  gtk_init(&argc, &argv);
  Step("window layer started", MonotonicMs());
  OpenLoginDialog();
  Step("login dialog made", MonotonicMs());
  gtk_main();
  return 0;
}
