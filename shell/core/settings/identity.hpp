/*
 * Plain aggregates whose default member initialisers are the configuration, so a
 * default-constructed object already describes the application or its window and no code has to
 * fill it in.
 */
#pragma once
#include <array>
#include <string_view>

namespace corvane {

struct SemanticVersion {
  int major;
  int minor;
  int patch;
  // Compares major, minor and patch for equality only; no ordering is defined, so "<" between two
  // versions does not compile.
  friend constexpr bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct AppIdentity {
  std::string_view product_name = "Corvane Rizivi Hub";
  std::string_view version = "0.3.0";
  // Nothing derives this from the text above, so "0.3.0" and {0, 3, 0} must be changed together.
  SemanticVersion parsed_version{0, 3, 0};
  std::string_view identifier = "com.corvane.client";
  std::string_view package_name = "corvane-secure-client";
  std::string_view author = "you";
  std::string_view description = "Corvane Rizivi Hub";
  std::array<std::string_view, 5> bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                  "icons/icon.icns", "icons/icon.ico"};
  std::string_view page_directory = "../public";
};

// Settings of the one window the shell opens, in logical pixels.
struct MainWindowConfig {
  // Must stay equal to kMainWindowLabelPattern, the label the grant names.
  std::string_view label = "main";
  std::string_view title = "Corvane Rizivi Hub";
  std::string_view start_page = "index.html";
  int inner_width = 1000;
  int inner_height = 700;
  bool centred = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = false;
  bool transparent = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Web view settings.
  bool scripts_enabled = true;
  bool devtools = false;
};

}  // namespace corvane
