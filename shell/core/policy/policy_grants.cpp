#include "core/policy/policy_grants.hpp"

#include <array>

namespace corvane {
namespace {

// Deliberately absent: resizing, moving, hiding, showing, focusing or re-titling the
// window, changing its decorations or settings, creating windows or web views,
// navigating, printing, zooming, the page-facing "window|toggle_maximize", and every
// process operation of the opener (run, spawn, write to standard input, kill).
constexpr auto kGrantedCommands = std::to_array<std::string_view>(
    {// Window controls used by the title bar and its drag region.
     "window|minimize", "window|maximize", "window|unmaximize", "window|close", "window|start_dragging",
     "window|internal_toggle_maximize",
     // Window queries.
     "window|title", "window|theme", "window|scale_factor", "window|inner_position", "window|outer_position",
     "window|inner_size", "window|outer_size", "window|cursor_position", "window|current_monitor",
     "window|primary_monitor", "window|available_monitors", "window|monitor_from_point", "window|get_all_windows",
     "window|is_always_on_top", "window|is_closable", "window|is_decorated", "window|is_enabled", "window|is_focused",
     "window|is_fullscreen", "window|is_maximizable", "window|is_maximized", "window|is_minimizable",
     "window|is_minimized", "window|is_resizable", "window|is_visible",
     // Web views.
     "webview|get_all_webviews", "webview|webview_position", "webview|webview_size", "webview|internal_toggle_devtools",
     // Events.
     "event|emit", "event|emit_to", "event|listen", "event|unlisten",
     // Application information.
     "app|name", "app|version", "app|identifier", "app|shell_version", "app|bundle_type", "app|register_listener",
     "app|remove_listener",
     // Paths.
     "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|dirname", "path|extname",
     "path|basename", "path|is_absolute",
     // Images.
     "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
     // Menus.
     "menu|new", "menu|create_default", "menu|get", "menu|append", "menu|prepend", "menu|insert", "menu|remove",
     "menu|remove_at", "menu|items", "menu|popup", "menu|text", "menu|set_text", "menu|set_icon",
     "menu|set_accelerator", "menu|is_checked", "menu|set_checked", "menu|is_enabled", "menu|set_enabled",
     "menu|set_as_app_menu", "menu|set_as_window_menu", "menu|set_as_windows_menu_for_nsapp",
     "menu|set_as_help_menu_for_nsapp",
     // Tray.
     "tray|new", "tray|get_by_id", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template", "tray|set_menu",
     "tray|set_show_menu_on_left_click", "tray|set_temp_dir_path", "tray|set_title", "tray|set_tooltip",
     "tray|set_visible",
     // Resources.
     "resources|close",
     // Native HTTP (scoped by the allow-list).
     "http|fetch", "http|fetch_send", "http|fetch_read_body", "http|fetch_cancel",
     // Link opening (checked against the link rule).
     "opener|open_url"});

constexpr auto kHttpScopedCommands =
    std::to_array<std::string_view>({"http|fetch", "http|fetch_send", "http|fetch_read_body", "http|fetch_cancel"});

}  // namespace

std::span<const std::string_view> granted_commands() { return kGrantedCommands; }
std::span<const std::string_view> http_scoped_commands() { return kHttpScopedCommands; }

}  // namespace corvane
