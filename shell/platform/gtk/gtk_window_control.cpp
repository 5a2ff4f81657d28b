#include "platform/gtk/window_commands.hpp"

#include <functional>
#include <map>
#include <string>

namespace corvane::gtk {
namespace {

using nlohmann::json;
using Command = std::function<CommandOutcome(const WindowTarget&)>;

GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window != nullptr ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
}

bool has_state(GtkWindow* window, GdkWindowState flag) { return (window_state(window) & flag) != 0; }

int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

json physical_position(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }
json physical_size(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }

json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? json(model) : json(nullptr)},
          {"position", physical_position(area.x, area.y, scale)},
          {"size", physical_size(area.width, area.height, scale)},
          {"workArea", {{"position", physical_position(work.x, work.y, scale)},
                        {"size", physical_size(work.width, work.height, scale)}}},
          {"scaleFactor", scale}};
}

GdkDisplay* display_of(GtkWindow* window) { return gtk_widget_get_display(GTK_WIDGET(window)); }

CommandOutcome toggle_maximize(const WindowTarget& t) {
  // Only a window that can be resized toggles; the main window can.
  if (!gtk_window_get_resizable(t.window)) return CommandOutcome::ok();
  if (gtk_window_is_maximized(t.window)) gtk_window_unmaximize(t.window);
  else gtk_window_maximize(t.window);
  return CommandOutcome::ok();
}

// Whether `button` is still held down: the page's request may arrive after a quick click
// has already ended, and a move started then would follow the pointer with no button held.
bool button_still_down(GtkWindow* window, guint button) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (gdk_window == nullptr || pointer == nullptr || button < 1 || button > 5) return false;
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

CommandOutcome start_dragging(const WindowTarget& t) {
  if (!t.last_press) return CommandOutcome::fail("no mouse press to start dragging from");
  const MousePress& press = *t.last_press;
  if (!button_still_down(t.window, press.button)) return CommandOutcome::fail("the mouse button is no longer pressed");
  gtk_window_begin_move_drag(t.window, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                             static_cast<gint>(press.y_root), press.time);
  return CommandOutcome::ok();
}

CommandOutcome cursor_position(const WindowTarget& t) {
  GdkSeat* seat = gdk_display_get_default_seat(display_of(t.window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return CommandOutcome::fail("no pointer device");
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return CommandOutcome::ok(physical_position(x, y, scale_of(t.window)));
}

CommandOutcome inner_position(const WindowTarget& t) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(t.window));
  gint x = 0;
  gint y = 0;
  if (gdk_window != nullptr) gdk_window_get_origin(gdk_window, &x, &y);
  return CommandOutcome::ok(physical_position(x, y, scale_of(t.window)));
}

CommandOutcome outer_position(const WindowTarget& t) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(t.window));
  GdkRectangle frame{};
  if (gdk_window != nullptr) gdk_window_get_frame_extents(gdk_window, &frame);
  return CommandOutcome::ok(physical_position(frame.x, frame.y, scale_of(t.window)));
}

CommandOutcome outer_size(const WindowTarget& t) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(t.window));
  GdkRectangle frame{};
  if (gdk_window != nullptr) gdk_window_get_frame_extents(gdk_window, &frame);
  return CommandOutcome::ok(physical_size(frame.width, frame.height, scale_of(t.window)));
}

CommandOutcome inner_size(const WindowTarget& t) {
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(t.window));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(t.window));
  return CommandOutcome::ok(physical_size(width, height, scale_of(t.window)));
}

CommandOutcome theme(const WindowTarget& t) {
  gboolean prefer_dark = FALSE;
  g_object_get(gtk_widget_get_settings(GTK_WIDGET(t.window)), "gtk-application-prefer-dark-theme", &prefer_dark,
               nullptr);
  return CommandOutcome::ok(prefer_dark ? "dark" : "light");
}

CommandOutcome all_monitors(const WindowTarget& t) {
  GdkDisplay* display = display_of(t.window);
  json list = json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return CommandOutcome::ok(std::move(list));
}

CommandOutcome state_query(const WindowTarget& t, bool value) {
  (void)t;
  return CommandOutcome::ok(value);
}

const std::map<std::string_view, Command>& commands() {
  static const std::map<std::string_view, Command> table = {
      {"minimize", [](const WindowTarget& t) { gtk_window_iconify(t.window); return CommandOutcome::ok(); }},
      {"maximize", [](const WindowTarget& t) { gtk_window_maximize(t.window); return CommandOutcome::ok(); }},
      {"unmaximize", [](const WindowTarget& t) { gtk_window_unmaximize(t.window); return CommandOutcome::ok(); }},
      {"close", [](const WindowTarget& t) { gtk_window_close(t.window); return CommandOutcome::ok(); }},
      {"start_dragging", start_dragging},
      {"internal_toggle_maximize", toggle_maximize},
      {"title", [](const WindowTarget& t) {
         const char* title = gtk_window_get_title(t.window);
         return CommandOutcome::ok(title != nullptr ? title : "");
       }},
      {"theme", theme},
      {"scale_factor", [](const WindowTarget& t) { return CommandOutcome::ok(scale_of(t.window)); }},
      {"inner_position", inner_position},
      {"outer_position", outer_position},
      {"inner_size", inner_size},
      {"outer_size", outer_size},
      {"cursor_position", cursor_position},
      {"current_monitor", [](const WindowTarget& t) {
         GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(t.window));
         if (gdk_window == nullptr) return CommandOutcome::ok(nullptr);
         return CommandOutcome::ok(monitor_json(gdk_display_get_monitor_at_window(display_of(t.window), gdk_window)));
       }},
      {"primary_monitor", [](const WindowTarget& t) {
         return CommandOutcome::ok(monitor_json(gdk_display_get_primary_monitor(display_of(t.window))));
       }},
      {"available_monitors", all_monitors},
      {"get_all_windows", [](const WindowTarget& t) { return CommandOutcome::ok(json::array({t.label})); }},
      {"is_always_on_top", [](const WindowTarget& t) { return state_query(t, has_state(t.window, GDK_WINDOW_STATE_ABOVE)); }},
      {"is_closable", [](const WindowTarget& t) { return state_query(t, gtk_window_get_deletable(t.window)); }},
      {"is_decorated", [](const WindowTarget& t) { return state_query(t, gtk_window_get_decorated(t.window)); }},
      {"is_enabled", [](const WindowTarget& t) { return state_query(t, gtk_widget_get_sensitive(GTK_WIDGET(t.window))); }},
      {"is_focused", [](const WindowTarget& t) { return state_query(t, gtk_window_is_active(t.window)); }},
      {"is_fullscreen", [](const WindowTarget& t) { return state_query(t, has_state(t.window, GDK_WINDOW_STATE_FULLSCREEN)); }},
      {"is_maximizable", [](const WindowTarget& t) { return state_query(t, t.config.maximizable && gtk_window_get_resizable(t.window)); }},
      {"is_maximized", [](const WindowTarget& t) { return state_query(t, gtk_window_is_maximized(t.window)); }},
      {"is_minimizable", [](const WindowTarget& t) { return state_query(t, t.config.minimizable); }},
      {"is_minimized", [](const WindowTarget& t) { return state_query(t, has_state(t.window, GDK_WINDOW_STATE_ICONIFIED)); }},
      {"is_resizable", [](const WindowTarget& t) { return state_query(t, gtk_window_get_resizable(t.window)); }},
      {"is_visible", [](const WindowTarget& t) { return state_query(t, gtk_widget_get_visible(GTK_WIDGET(t.window))); }},
  };
  return table;
}

CommandOutcome monitor_from_point(const nlohmann::json& arguments, const WindowTarget& t) {
  const auto x = arguments.find("x");
  const auto y = arguments.find("y");
  if (x == arguments.end() || y == arguments.end() || !x->is_number() || !y->is_number()) {
    return CommandOutcome::fail("monitor_from_point needs numbers x and y");
  }
  const double scale = scale_of(t.window);
  const double logical_x = x->get<double>() / scale;
  const double logical_y = y->get<double>() / scale;
  if (!(logical_x > -1e9 && logical_x < 1e9 && logical_y > -1e9 && logical_y < 1e9)) return CommandOutcome::ok(nullptr);
  GdkDisplay* display = display_of(t.window);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    if (logical_x >= area.x && logical_x < area.x + area.width && logical_y >= area.y &&
        logical_y < area.y + area.height) {
      return CommandOutcome::ok(monitor_json(monitor));
    }
  }
  return CommandOutcome::ok(nullptr);
}

}  // namespace

CommandOutcome run_window_command(std::string_view operation, const nlohmann::json& arguments,
                                  const WindowTarget& target) {
  if (operation == "monitor_from_point") return monitor_from_point(arguments, target);
  const auto& table = commands();
  const auto it = table.find(operation);
  if (it == table.end()) return CommandOutcome::fail(not_supported("window|" + std::string(operation)));
  return it->second(target);
}

}  // namespace corvane::gtk
