/*
 * Answers the page's window calls, mostly by looking the operation up in a table of small
 * functions that take one WindowTarget. run_window_command checks the label first, then handles
 * monitor_from_point apart, because table entries receive no arguments. The platform works in
 * logical pixels, so positions and sizes are multiplied by a scale factor on the way out, and the
 * page's point is divided by one on the way in. Commands that only act answer null; failures
 * travel back as the unexpected side of the result.
 */
#include "core/bridge/window_commands.hpp"

#include <functional>
#include <map>
#include <string>

#include "core/bridge/bridge_protocol.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using Command = std::function<CommandResult(const WindowTarget&)>;

// Coordinates the page cannot mean; a point past them is on no monitor.
constexpr double kMaxLogicalCoordinate = 1e9;

// Converts logical to physical pixels: at scale 2 the point (100, 50) becomes x 200, y 100.
json physical_position(Point point, int scale) { return {{"x", point.x * scale}, {"y", point.y * scale}}; }
json physical_size(Extent extent, int scale) {
  return {{"width", extent.width * scale}, {"height", extent.height * scale}};
}

// A missing monitor becomes JSON null, not an error. Each monitor is converted with its own scale
// factor rather than the window's: a 1280 by 720 area at scale 2 is reported as 2560 by 1440.
json monitor_json(const std::optional<MonitorInfo>& monitor) {
  if (!monitor) return nullptr;
  const int scale = monitor->scale_factor;
  // Both branches are wrapped in json to give the conditional one type; an unknown name reaches
  // the page as null.
  return {{"name", monitor->name ? json(*monitor->name) : json(nullptr)},
          {"position", physical_position(monitor->area.origin, scale)},
          {"size", physical_size(monitor->area.size, scale)},
          {"workArea",
           {{"position", physical_position(monitor->work_area.origin, scale)},
            {"size", physical_size(monitor->work_area.size, scale)}}},
          {"scaleFactor", scale}};
}

// Half-open on both axes, so monitors side by side never both claim a point on their shared edge.
// With origin x 0 and width 1920, x 1919.5 is inside and 1920 is not.
bool contains(const Rectangle& area, double x, double y) {
  return x >= area.origin.x && x < area.origin.x + area.size.width && y >= area.origin.y &&
         y < area.origin.y + area.size.height;
}

CommandResult done() { return json(nullptr); }

CommandResult toggle_maximize(const WindowTarget& t) {
  // Only a window that can be resized toggles; the main window can.
  if (!t.window.is(WindowFlag::resizable)) return done();
  // No state is kept here: the window's own flag decides, so a change made outside these commands
  // counts too.
  if (t.window.is(WindowFlag::maximized)) t.window.unmaximize();
  else t.window.maximize();
  return done();
}

CommandResult start_dragging(const WindowTarget& t) {
  // There is no default label, so compilers that check enum switches can point out a refusal added
  // later without a case.
  switch (t.window.start_dragging()) {
    case DragRefusal::none: return done();
    case DragRefusal::no_press: return unexpected("no mouse press to start dragging from");
    case DragRefusal::button_released: return unexpected("the mouse button is no longer pressed");
  }
  // Reached only by a value outside the listed cases; it gives every path a return.
  return done();
}

CommandResult cursor_position(const WindowTarget& t) {
  const auto position = t.window.cursor_position();
  if (!position) return unexpected("no pointer device");
  return physical_position(*position, t.window.scale_factor());
}

CommandResult available_monitors(const WindowTarget& t) {
  // Starts as an explicit array because a default json is null: with no monitors the page gets an
  // empty list.
  json list = json::array();
  for (const MonitorInfo& monitor : t.window.monitors()) list.push_back(monitor_json(monitor));
  return list;
}

// The flag is captured by value because the returned function lives on in the static table, long
// after this call has ended.
Command flag_query(WindowFlag flag) {
  return [flag](const WindowTarget& t) -> CommandResult { return t.window.is(flag); };
}

// Built on first use and kept until the process ends. The keys are views of string literals, which
// live just as long; a key viewing a temporary string would dangle.
const std::map<std::string_view, Command>& commands() {
  static const std::map<std::string_view, Command> table = {
      {"minimize",
       [](const WindowTarget& t) {
         t.window.minimize();
         return done();
       }},
      {"maximize",
       [](const WindowTarget& t) {
         t.window.maximize();
         return done();
       }},
      {"unmaximize",
       [](const WindowTarget& t) {
         t.window.unmaximize();
         return done();
       }},
      {"close",
       [](const WindowTarget& t) {
         t.window.close();
         return done();
       }},
      {"start_dragging", start_dragging},
      {"internal_toggle_maximize", toggle_maximize},
      {"title", [](const WindowTarget& t) -> CommandResult { return t.window.title(); }},
      {"theme",
       [](const WindowTarget& t) -> CommandResult { return t.window.prefers_dark_theme() ? "dark" : "light"; }},
      {"scale_factor", [](const WindowTarget& t) -> CommandResult { return t.window.scale_factor(); }},
      {"inner_position",
       [](const WindowTarget& t) -> CommandResult {
         return physical_position(t.window.inner_position(), t.window.scale_factor());
       }},
      {"outer_position",
       [](const WindowTarget& t) -> CommandResult {
         return physical_position(t.window.outer_position(), t.window.scale_factor());
       }},
      {"inner_size",
       [](const WindowTarget& t) -> CommandResult {
         return physical_size(t.window.inner_size(), t.window.scale_factor());
       }},
      {"outer_size",
       [](const WindowTarget& t) -> CommandResult {
         return physical_size(t.window.outer_size(), t.window.scale_factor());
       }},
      {"cursor_position", cursor_position},
      {"current_monitor",
       [](const WindowTarget& t) -> CommandResult { return monitor_json(t.window.current_monitor()); }},
      {"primary_monitor",
       [](const WindowTarget& t) -> CommandResult { return monitor_json(t.window.primary_monitor()); }},
      {"available_monitors", available_monitors},
      {"get_all_windows", [](const WindowTarget& t) -> CommandResult { return json::array({t.label}); }},
      {"is_always_on_top", flag_query(WindowFlag::always_on_top)},
      {"is_closable", flag_query(WindowFlag::closable)},
      {"is_decorated", flag_query(WindowFlag::decorated)},
      {"is_enabled", flag_query(WindowFlag::enabled)},
      {"is_focused", flag_query(WindowFlag::focused)},
      {"is_fullscreen", flag_query(WindowFlag::fullscreen)},
      {"is_maximizable",
       [](const WindowTarget& t) -> CommandResult {
         // Configuration and live state must agree: a window configured as maximizable still
         // answers false while it cannot be resized.
         return t.config.maximizable && t.window.is(WindowFlag::resizable);
       }},
      {"is_maximized", flag_query(WindowFlag::maximized)},
      {"is_minimizable", [](const WindowTarget& t) -> CommandResult { return t.config.minimizable; }},
      {"is_minimized", flag_query(WindowFlag::minimized)},
      {"is_resizable", flag_query(WindowFlag::resizable)},
      {"is_visible", flag_query(WindowFlag::visible)},
  };
  return table;
}

// Finds the monitor under a physical point by dividing it by the window's scale and testing it
// against the logical areas. At scale 2, (3000, 400) becomes (1500, 200), which lies in a 1920 by
// 1080 area at the origin. The first match in the platform's order wins, and no match gives null.
CommandResult monitor_from_point(const json& arguments, const WindowTarget& t) {
  const auto x = arguments.find("x");
  const auto y = arguments.find("y");
  // The types are checked up front because get<double>() throws on a value that is not numeric.
  if (x == arguments.end() || y == arguments.end() || !x->is_number() || !y->is_number()) {
    return unexpected("monitor_from_point needs numbers x and y");
  }
  const double scale = t.window.scale_factor();
  const double logical_x = x->get<double>() / scale;
  const double logical_y = y->get<double>() / scale;
  // Written as a negated range so that NaN, for which every comparison is false, is turned away as
  // well. Such points answer null, like any point off the monitors.
  if (!(logical_x > -kMaxLogicalCoordinate && logical_x < kMaxLogicalCoordinate && logical_y > -kMaxLogicalCoordinate &&
        logical_y < kMaxLogicalCoordinate)) {
    return done();
  }
  for (const MonitorInfo& monitor : t.window.monitors()) {
    if (contains(monitor.area, logical_x, logical_y)) return monitor_json(monitor);
  }
  return done();
}

}  // namespace

CommandResult run_window_command(std::string_view operation, const json& arguments, const WindowTarget& target) {
  // A handle names its window by label; there is only this one.
  const auto label = string_argument(arguments, "label");
  // Only a label that differs is refused; a call without one is taken to mean this window.
  if (label && *label != target.label) return unexpected("window not found: " + *label);
  if (operation == "monitor_from_point") return monitor_from_point(arguments, target);
  const auto& table = commands();
  const auto it = table.find(operation);
  if (it == table.end()) return unexpected(not_supported("window|" + std::string(operation)));
  return it->second(target);
}

}  // namespace corvane
