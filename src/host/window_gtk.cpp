// The desktop window: a GTK window whose whole client area is a WebKitGTK web view of the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/ui_files.h"
#include "host/window.h"
#include "platform/platform.h"

namespace verdok::host {

namespace {

constexpr const char* kTitle = "Verdok \u2014 PDF Converter";
constexpr int kWidth = 1180, kHeight = 780;
constexpr int kMinWidth = 940, kMinHeight = 640;

GdkPixbuf* logoPixbuf() {
  for (const auto& f : api::uiFiles()) {
    if (f.path != "/logo.svg") continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) return nullptr;
    gdk_pixbuf_loader_set_size(loader, 256, 256);
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(f.data.data()), f.data.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
  }
  return nullptr;
}

// A web process that dies while the page is being shown leaves an empty window behind.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "Verdok: the page's web process ended (%d)\n", static_cast<int>(reason));
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

void runUI(const std::string& address) {
  // 1. The web view keeps its profile, cache and storage in Verdok's own data folder.
  std::string data = platform::dataHome() + "/Verdok/WebView";
  (void)platform::makeFolders(data, 0755);

  // 2-3. The window, or the browser where there is no display.
  if (!gtk_init_check(nullptr, nullptr)) browserFallback(address);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* logo = logoPixbuf()) {
    gtk_window_set_icon(GTK_WINDOW(window), logo);
    g_object_unref(logo);
  }

  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", (data + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  GtkWidget* view = context ? webkit_web_view_new_with_context(context) : nullptr;
  if (!view) {
    gtk_widget_destroy(window);
    browserFallback(address);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page has its own menus; the engine's context menu would offer reload and inspect.
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                        WebKitHitTestResult*, gpointer) { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);

  // 4. Resizable and maximisable, never smaller than the page's narrowest layout.
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // Keyboard focus goes into the page whenever the window becomes active.
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer v) {
                     if (gtk_window_is_active(w)) gtk_widget_grab_focus(GTK_WIDGET(v));
                   }),
                   view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // 5-6. Show the page and run until the window is closed.
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  gtk_main();
}

}  // namespace verdok::host
