#pragma once
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Positions and sizes in the platform's logical pixels; the bridge answers the page in
// physical pixels (logical times the scale factor).
struct Point {
  int x = 0;
  int y = 0;
};

struct Extent {
  int width = 0;
  int height = 0;
};

struct Rectangle {
  Point origin;
  Extent size;
};

struct MonitorInfo {
  std::optional<std::string> name;  // the model, when the system knows it
  Rectangle area;
  Rectangle work_area;  // the area less panels and docks
  int scale_factor = 1;
};

// The yes-or-no states of a window the page may ask about.
enum class WindowFlag {
  always_on_top,
  closable,
  decorated,
  enabled,
  focused,
  fullscreen,
  maximized,
  minimized,
  resizable,
  visible
};

// Why a system move did not start.
enum class DragRefusal { none, no_press, button_released };

// The window one bridge serves, as the platform sees it. UI thread only.
class WindowControl {
 public:
  virtual ~WindowControl() = default;

  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void close() = 0;
  // Starts a system move from the last mouse press on the page, if its button is still
  // held (a quick click may have ended before the page's request arrives).
  virtual DragRefusal start_dragging() = 0;

  virtual bool is(WindowFlag flag) const = 0;
  virtual std::string title() const = 0;
  virtual bool prefers_dark_theme() const = 0;
  virtual int scale_factor() const = 0;
  virtual Point inner_position() const = 0;  // the content's top-left corner
  virtual Point outer_position() const = 0;  // the frame's top-left corner
  virtual Extent inner_size() const = 0;
  virtual Extent outer_size() const = 0;
  // Nothing when there is no pointer device.
  virtual std::optional<Point> cursor_position() const = 0;
  // The monitor that holds most of the window; nothing before the window is shown.
  virtual std::optional<MonitorInfo> current_monitor() const = 0;
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
};

}  // namespace corvane
