// The reference of the start-up benchmark: a bare web view in a window of the program's size,
// showing an empty page, so that the program's memory can be read against what the web view
// alone costs on this machine. It prints "bare ready" once the page has loaded and runs until
// it is ended.
#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) {
                       std::printf("bare ready\n");
                       std::fflush(stdout);
                     }
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", "http://127.0.0.1/");
  gtk_widget_show_all(window);
  gtk_main();
}
