/*
 * Reads and changes the state of one GTK window for the bridge host. The queries ask GTK or GDK at
 * the moment of the call; the one thing remembered between calls is the last mouse press on the
 * view. on_button_press records it and start_dragging needs it later, since a window move has to
 * name the button, place and time that began it. What rests on the GdkWindow has a fallback,
 * because that is null until the window is realized.
 */
#include "platform/gtk/gtk_window_control.hpp"

namespace corvane::gtk {
namespace {

// Before the window is realized there are no flags to read; the empty set makes has_state false
// for whatever flag is asked.
GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window != nullptr ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
}

bool has_state(GtkWindow* window, GdkWindowState flag) { return (window_state(window) & flag) != 0; }

GdkDisplay* display_of(GtkWindow* window) { return gtk_widget_get_display(GTK_WIDGET(window)); }

// Null when the display has no seat or the seat has no pointer, so callers have to check.
GdkDevice* pointer_of(GtkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(display_of(window));
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

Rectangle rectangle(const GdkRectangle& area) { return {{area.x, area.y}, {area.width, area.height}}; }

// Null in gives nullopt out, so callers can pass on GDK's result unchecked. The work area is the
// geometry less panels and docks: a 1920 by 1080 monitor at the origin with a bar 40 high at its
// top has a work area at y 40, 1040 high. A missing model name becomes nullopt, not an empty text.
std::optional<MonitorInfo> monitor_info(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return MonitorInfo{model != nullptr ? std::optional<std::string>(model) : std::nullopt, rectangle(area),
                     rectangle(work), gdk_monitor_get_scale_factor(monitor)};
}

// The extents include the window manager's frame, and stay all zero while there is no GdkWindow.
GdkRectangle frame_of(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkRectangle frame{};
  if (gdk_window != nullptr) gdk_window_get_frame_extents(gdk_window, &frame);
  return frame;
}

// Whether `button` is still held down: the page's request may arrive after a quick click
// has already ended, and a move started then would follow the pointer with no button held.
bool button_still_down(GtkWindow* window, guint button) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDevice* pointer = pointer_of(window);
  // GDK has masks for buttons 1 to 5 only. The bounds also keep the shift below between 0 and 4:
  // `button` is unsigned, so 0 less 1 would wrap to a huge number.
  if (gdk_window == nullptr || pointer == nullptr || button < 1 || button > 5) return false;
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
  // The button masks are consecutive bits from GDK_BUTTON1_MASK, which is 1 << 8: button 3 shifts
  // it by 2 to 1 << 10, and that is GDK_BUTTON3_MASK.
  return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

}  // namespace

// The references keep both objects valid even after GTK has destroyed the widgets, so the
// destructor can still ask whether its handler is connected.
GtkWindowControl::GtkWindowControl(GtkWindow* window, WebKitWebView* view)
    : window_(retain(window)), view_(retain(view)) {
  press_handler_ = g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
}

GtkWindowControl::~GtkWindowControl() { disconnect_handler(view_.get(), press_handler_); }

gboolean GtkWindowControl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  // A double click also delivers a GDK_2BUTTON_PRESS on top of its ordinary presses; only the
  // ordinary ones are recorded.
  if (event->type == GDK_BUTTON_PRESS) {
    static_cast<GtkWindowControl*>(self)->last_press_ =
        MousePress{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;  // the page gets the press as usual
}

// These are requests to the window manager, which may act on them later or not at all, so `is` can
// still report the old state right after.
void GtkWindowControl::minimize() { gtk_window_iconify(window_.get()); }
void GtkWindowControl::maximize() { gtk_window_maximize(window_.get()); }
void GtkWindowControl::unmaximize() { gtk_window_unmaximize(window_.get()); }
// gtk_window_close raises "delete-event" instead of destroying the window, so a CloseGuard on it
// still decides.
void GtkWindowControl::close() { gtk_window_close(window_.get()); }

// Needs an earlier press on the view with that button still down; a refusal leaves the window
// where it is. The press's own root coordinates and time go along, as the window manager ties the
// move to the event that began it. The casts cut fractions: 100.7 becomes 100.
DragRefusal GtkWindowControl::start_dragging() {
  if (!last_press_) return DragRefusal::no_press;
  const MousePress& press = *last_press_;
  if (!button_still_down(window_.get(), press.button)) return DragRefusal::button_released;
  gtk_window_begin_move_drag(window_.get(), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                             static_cast<gint>(press.y_root), press.time);
  return DragRefusal::none;
}

bool GtkWindowControl::is(WindowFlag flag) const {
  GtkWindow* window = window_.get();
  switch (flag) {
    case WindowFlag::always_on_top: return has_state(window, GDK_WINDOW_STATE_ABOVE);
    case WindowFlag::closable: return gtk_window_get_deletable(window);
    case WindowFlag::decorated: return gtk_window_get_decorated(window);
    case WindowFlag::enabled: return gtk_widget_get_sensitive(GTK_WIDGET(window));
    case WindowFlag::focused: return gtk_window_is_active(window);
    case WindowFlag::fullscreen: return has_state(window, GDK_WINDOW_STATE_FULLSCREEN);
    case WindowFlag::maximized: return gtk_window_is_maximized(window);
    case WindowFlag::minimized: return has_state(window, GDK_WINDOW_STATE_ICONIFIED);
    case WindowFlag::resizable: return gtk_window_get_resizable(window);
    case WindowFlag::visible: return gtk_widget_get_visible(GTK_WIDGET(window));
  }
  // Reached only by a value that is none of the cases. With no default in the switch, a compiler
  // can warn about a new flag that has no case.
  return false;
}

std::string GtkWindowControl::title() const {
  const char* title = gtk_window_get_title(window_.get());
  return title != nullptr ? title : "";
}

bool GtkWindowControl::prefers_dark_theme() const {
  // g_object_get writes a whole gboolean, which is an int, through the pointer; a C++ bool would
  // be too small for it.
  gboolean prefer_dark = FALSE;
  g_object_get(gtk_widget_get_settings(GTK_WIDGET(window_.get())), "gtk-application-prefer-dark-theme", &prefer_dark,
               nullptr);
  return prefer_dark != FALSE;
}

int GtkWindowControl::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_.get())); }

Point GtkWindowControl::inner_position() const {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  gint x = 0;
  gint y = 0;
  // Root coordinates of the window without the window manager's frame; they stay (0, 0) when there
  // is no GdkWindow.
  if (gdk_window != nullptr) gdk_window_get_origin(gdk_window, &x, &y);
  return {x, y};
}

Point GtkWindowControl::outer_position() const {
  const GdkRectangle frame = frame_of(window_.get());
  return {frame.x, frame.y};
}

Extent GtkWindowControl::inner_size() const {
  // Allocations are in logical pixels: at a scale factor of 2, a width of 800 covers 1600 device
  // pixels.
  return {gtk_widget_get_allocated_width(GTK_WIDGET(window_.get())),
          gtk_widget_get_allocated_height(GTK_WIDGET(window_.get()))};
}

Extent GtkWindowControl::outer_size() const {
  const GdkRectangle frame = frame_of(window_.get());
  return {frame.width, frame.height};
}

std::optional<Point> GtkWindowControl::cursor_position() const {
  GdkDevice* pointer = pointer_of(window_.get());
  if (pointer == nullptr) return std::nullopt;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return Point{x, y};
}

std::optional<MonitorInfo> GtkWindowControl::current_monitor() const {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  if (gdk_window == nullptr) return std::nullopt;
  return monitor_info(gdk_display_get_monitor_at_window(display_of(window_.get()), gdk_window));
}

std::optional<MonitorInfo> GtkWindowControl::primary_monitor() const {
  // GDK may name no primary monitor, which monitor_info turns into nullopt.
  return monitor_info(gdk_display_get_primary_monitor(display_of(window_.get())));
}

std::vector<MonitorInfo> GtkWindowControl::monitors() const {
  GdkDisplay* display = display_of(window_.get());
  std::vector<MonitorInfo> list;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    // A null monitor is left out and leaves no gap, so a position in the list need not be GDK's
    // monitor number.
    if (auto monitor = monitor_info(gdk_display_get_monitor(display, i))) list.push_back(std::move(*monitor));
  }
  return list;
}

}  // namespace corvane::gtk
