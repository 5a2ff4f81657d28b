// Build step: the web client a storage node serves at /app, made from the processed page.
//   corvane-web-client --page DIR --settings FILE --out DIR
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/settings/settings.hpp"
#include "tools/web_page.hpp"

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Exits with 2 for a wrong command line and with 1 when reading, parsing or building fails.
int main(int argc, char** argv) {
  std::filesystem::path page, settings, out;
  // Options are read in pairs, so a last key without a value is not looked at. With "--page p
  // --settings s --out", out stays empty and the usage check below reports it.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--page") page = argv[i + 1];
    else if (key == "--settings") settings = argv[i + 1];
    else if (key == "--out") out = argv[i + 1];
    else {
      std::cerr << "web-client: unknown option " << key << "\n";
      return 2;
    }
  }
  if (page.empty() || settings.empty() || out.empty()) {
    std::cerr << "usage: corvane-web-client --page DIR --settings FILE --out DIR\n";
    return 2;
  }
  try {
    // The settings are read and parsed before the build starts, so a bad settings file leaves an
    // existing output directory untouched.
    corvane::web::build_web_client(page, out, corvane::parse_settings(read_text(settings)));
  } catch (const std::exception& e) {
    std::cerr << "web-client: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
