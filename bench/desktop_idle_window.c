/* The yardstick for bench/desktop-idle: the smallest WebKitGTK program with
 * a window of Velk's first size (1200 x 800) showing a static page. Its
 * idle CPU is what the web engine costs by itself. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>idle</title></head>"
    "<body style=\"margin:0;font:15px sans-serif;background:#16181d;color:#e8e8ea\">"
    "<h1 style=\"padding:24px\">People</h1><p style=\"padding:0 24px\">An idle page.</p></body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "idle");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
