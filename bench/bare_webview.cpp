// The floors the page is measured against: a bare WebKitGTK window of the
// same size with a tiny page, nothing else. It shows itself, loads the page
// and runs until it is killed; bench/page-bench.mjs measures it the same
// way as the program.
//
// With --repaint it paints the way the program does (in software, without
// WebKit's compositor) a page whose one full-window layer changes colour 8
// times a second: what a full-window frame costs at that rate, whatever is
// drawn in it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool repaint = argc > 1 && std::strcmp(argv[1], "--repaint") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  if (repaint) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(
      WEBKIT_WEB_VIEW(view),
      repaint ? "<!doctype html><html><body style='margin:0;background:#05080f'>"
                "<div id='d' style='position:fixed;inset:0;background:#05080f'></div><script>"
                "let t = 0; const d = document.getElementById('d');"
                "setInterval(() => { d.style.background = ++t % 2 ? '#05080f' : '#05080e'; }, 125);"
                "</script></body></html>"
              : "<!doctype html><html><body style='background:#05080f;color:#eef4ff'>"
                "<h1>floor</h1><p>A tiny page.</p></body></html>",
      "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
