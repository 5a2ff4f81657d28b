/*
 * Implements the bridge's window interface on a GtkWindow and remembers the web view's latest
 * mouse press, which a move started by the page depends on. The object holds a reference to both
 * widgets and is tied to the view by a signal handler from construction to destruction.
 */
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "core/bridge/window_control.hpp"
#include "platform/gtk/gobject_ptr.hpp"

namespace corvane::gtk {

// The last mouse press the web view received: a system move starts from it.
struct MousePress {
  guint button = 0;
  // Relative to the root window, as gtk_window_begin_move_drag expects.
  gdouble x_root = 0;
  gdouble y_root = 0;
  guint32 time = 0;
};

// The bridge's window as GTK shows it; watches the view's mouse presses for dragging.
class GtkWindowControl final : public WindowControl {
 public:
  GtkWindowControl(GtkWindow* window, WebKitWebView* view);
  ~GtkWindowControl() override;
  // The signal handler holds this object's address, so it can be neither copied nor moved.
  GtkWindowControl(const GtkWindowControl&) = delete;
  GtkWindowControl& operator=(const GtkWindowControl&) = delete;

  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  void close() override;
  DragRefusal start_dragging() override;

  bool is(WindowFlag flag) const override;
  std::string title() const override;
  bool prefers_dark_theme() const override;
  int scale_factor() const override;
  Point inner_position() const override;
  Point outer_position() const override;
  Extent inner_size() const override;
  Extent outer_size() const override;
  std::optional<Point> cursor_position() const override;
  std::optional<MonitorInfo> current_monitor() const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  std::vector<MonitorInfo> monitors() const override;

 private:
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);

  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebView> view_;
  // Empty until the first press; each later one replaces it.
  std::optional<MousePress> last_press_;
  gulong press_handler_ = 0;
};

}  // namespace corvane::gtk
