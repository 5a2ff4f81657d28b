/*
 * Builds the application's window and its WebKit view from the context, and leaves loading to a
 * separate call. create_main_window prepares the window, then creates the view with its user
 * scripts and settings, and shows both only at the end. The order counts: the visual has to be
 * chosen before the window is realized, and the scripts added before the first document starts.
 * The caller can connect its own handlers to the view before load_start_page.
 */
#include "platform/gtk/main_window.hpp"

#include <stdexcept>
#include <string>

#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {
namespace {

// No pixels are copied: the pixbuf holds the GBytes, which only points at `icon.rgba`, so that
// data must stay alive and unchanged while the icon is in use. Rows are packed at four bytes a
// pixel, so an icon 32 wide has a stride of 128.
GObjectPtr<GdkPixbuf> icon_pixbuf(const WindowIcon& icon) {
  GBytesPtr bytes(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
  return adopt(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
}

// Must run before the window is realized. Without an RGBA visual the window keeps its default one;
// app-paintable stops GTK from drawing the theme's background in either case.
void make_transparent(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  if (visual != nullptr) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
}

void apply_web_settings(WebKitWebView* view, const MainWindowConfig& config) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, config.scripts_enabled ? TRUE : FALSE);
  webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // With alpha 0, whatever lies behind the view shows where the page paints nothing. This is set
  // even when `config.transparent` is off.
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &transparent);
}

WebKitWebView* create_web_view(WebKitWebContext* web_context, const GeneratedContext& context) {
  auto content = adopt(webkit_user_content_manager_new());
  for (const auto script_text : context.page_scripts) {
    if (script_text.empty()) continue;
    const std::string source(script_text);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
#ifdef CORVANE_AUTOMATION
  // WebDriver starts the program with its inspector server in the environment.
  const gboolean automated = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr ? TRUE : FALSE;
#else
  const gboolean automated = FALSE;
#endif
  // These properties can be set only at construction, hence g_object_new. The view takes its own
  // reference to the content manager, so `content` may drop its one here. The view itself comes
  // back with a floating reference, which gtk_container_add takes over. CloseGuard later reads the
  // automation flag.
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                      content.get(), "is-controlled-by-automation", automated, nullptr));
}

}  // namespace

MainWindow create_main_window(GtkApplication* app, WebKitWebContext* web_context, const GeneratedContext& context) {
  const MainWindowConfig& config = context.main_window;
  GtkWidget* window = gtk_application_window_new(app);
  if (window == nullptr) throw std::runtime_error("cannot create the main window");
  gtk_widget_set_name(window, std::string(config.label).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.inner_width, config.inner_height);
  gtk_window_set_position(GTK_WINDOW(window), config.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  // Decides only whether the window gets the focus when it appears; the line above lets it take
  // the focus later in any case.
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus ? TRUE : FALSE);
  if (config.transparent) make_transparent(window);
  if (auto icon = icon_pixbuf(context.default_icon)) gtk_window_set_icon(GTK_WINDOW(window), icon.get());

  WebKitWebView* view = create_web_view(web_context, context);
  apply_web_settings(view, config);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // WebKit emits "close" once the page lets the window go (a close asks it first: CloseGuard), or
  // when the page calls window.close().
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

  // Shows the view along with the window; if `visible` is off, neither has been shown and whoever
  // shows the window later must show the view too.
  if (config.visible) gtk_widget_show_all(window);
  return {GTK_WINDOW(window), view};
}

std::string start_page_url(const GeneratedContext& context) {
  // The slash is added here, so a `start_page` that began with one would give two.
  return context.settings.page_origin() + "/" + std::string(context.main_window.start_page);
}

void load_start_page(const MainWindow& window, const GeneratedContext& context) {
  webkit_web_view_load_uri(window.view, start_page_url(context).c_str());
}

}  // namespace corvane::gtk
