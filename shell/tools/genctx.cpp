// Build step: processes the page directory with the build-time settings and writes
// the C++ source of the generated application context (asset table, script hashes,
// settings, page scripts, icon pixels, trust material).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assets/asset_files.hpp"
#include "core/assets/brotli_codec.hpp"
#include "core/assets/script_hash.hpp"
#include "core/fetch/base64.hpp"
#include "core/fetch/trust_store.hpp"
#include "core/settings/settings.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCspPlaceholder = "@CORVANE_CSP@";
constexpr std::string_view kPageSettingsPlaceholder = "/*@PAGE_SETTINGS@*/null";
constexpr std::string_view kPortableArgon2Placeholder = "@ARGON2_PORTABLE_WASM@";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void replace_once(std::string& text, std::string_view placeholder, std::string_view value, const std::string& where) {
  const auto pos = text.find(placeholder);
  if (pos == std::string::npos) {
    throw std::runtime_error(where + " lacks the placeholder " + std::string(placeholder));
  }
  text.replace(pos, placeholder.size(), value);
}

struct Options {
  fs::path public_dir, settings, source_root, argon2_wasm, argon2_portable_wasm, icon_rgba, roots, page_out, source_out;
  std::vector<fs::path> page_scripts;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const fs::path value = argv[i + 1];
    if (key == "--public") o.public_dir = value;
    else if (key == "--settings") o.settings = value;
    else if (key == "--source-root") o.source_root = value;
    else if (key == "--argon2-wasm") o.argon2_wasm = value;
    else if (key == "--argon2-portable-wasm") o.argon2_portable_wasm = value;
    else if (key == "--icon-rgba") o.icon_rgba = value;
    else if (key == "--roots") o.roots = value;
    else if (key == "--page-out") o.page_out = value;
    else if (key == "--source-out") o.source_out = value;
    else if (key == "--page-script") o.page_scripts.push_back(value);
    else throw std::runtime_error("unknown option " + key);
  }
  if (o.public_dir.empty() || o.settings.empty() || o.page_out.empty() || o.source_out.empty()) {
    throw std::runtime_error("usage: genctx --public DIR --settings FILE --page-out DIR --source-out FILE ...");
  }
  return o;
}

// The page's Argon2 loader carries the portable module (Base64); the SIMD module is the page's
// js/argon2.wasm.
void add_argon2(const Options& o) {
  if (o.argon2_wasm.empty() || o.argon2_portable_wasm.empty()) {
    throw std::runtime_error("genctx needs --argon2-wasm and --argon2-portable-wasm");
  }
  const fs::path loader = o.page_out / "js" / "argon2.js";
  std::string script = read_file(loader);
  replace_once(script, kPortableArgon2Placeholder, corvane::base64_encode(read_file(o.argon2_portable_wasm)),
               "js/argon2.js");
  write_file(loader, script);
  fs::copy_file(o.argon2_wasm, o.page_out / "js" / "argon2.wasm", fs::copy_options::overwrite_existing);
}

// Copies the page, puts the settings in, adds the Argon2 modules.
void process_page(const Options& o, const corvane::BuildSettings& settings) {
  fs::remove_all(o.page_out);
  fs::create_directories(o.page_out);
  for (const auto& [key, source] : corvane::collect_asset_files(o.public_dir)) {
    const fs::path target = o.page_out / key.substr(1);
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  }
  const fs::path index = o.page_out / "index.html";
  std::string html = read_file(index);
  replace_once(html, kCspPlaceholder, settings.content_security_policy(), "index.html");
  write_file(index, html);

  const fs::path config_js = o.page_out / "js" / "config.js";
  std::string script = read_file(config_js);
  replace_once(script, kPageSettingsPlaceholder, settings.page_settings_json(), "js/config.js");
  write_file(config_js, script);

  add_argon2(o);
}

class SourceWriter {
 public:
  std::string array(std::string_view data) {
    const std::string name = "blob" + std::to_string(counter_++);
    out_ << "alignas(16) const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i % 40 == 0) out_ << "\n";
      out_ << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ',';
    }
    if (data.empty()) out_ << "0";
    out_ << "};\nconstexpr std::size_t " << name << "_size = " << data.size() << ";\n";
    return name;
  }
  std::string view(std::string_view data) {
    const std::string name = array(data);
    return "std::string_view(reinterpret_cast<const char*>(" + name + "), " + name + "_size)";
  }
  std::ostringstream& out() { return out_; }

 private:
  std::ostringstream out_;
  int counter_ = 0;
};

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string trust_file(const nlohmann::json& raw, const char* key, const fs::path& root) {
  if (!raw.contains("extraTrust") || !raw["extraTrust"].contains(key)) return {};
  fs::path path = raw["extraTrust"][key].get<std::string>();
  if (path.is_relative()) path = root / path;
  return read_file(path);
}

void require_certificates(const std::string& pem, const std::string& origin) {
  try {
    corvane::make_trust_store(pem);
  } catch (const std::exception& error) {
    throw std::runtime_error(origin + ": " + error.what());
  }
}

void write_source(const Options& o) {
  // Keys in byte order, which is also the order the script hash list follows.
  const auto files = corvane::collect_asset_files(o.page_out);

  SourceWriter w;
  std::vector<std::pair<std::string, std::string>> table;
  std::vector<std::string> hashes;
  std::size_t raw_total = 0, stored_total = 0;
  for (const auto& [key, path] : files) {
    const std::string bytes = read_file(path);
    const std::string stream = corvane::brotli_compress(bytes);
    raw_total += bytes.size();
    stored_total += stream.size();
    table.emplace_back(key, w.array(stream));
    if (key.ends_with(".js")) hashes.push_back(corvane::script_hash(bytes));
  }

  const std::string settings_text = read_file(o.settings);
  const auto raw_settings = nlohmann::json::parse(settings_text);
  const std::string settings_view = w.view(settings_text);
  std::vector<std::string> script_views;
  for (const auto& script : o.page_scripts) script_views.push_back(w.view(read_file(script)));
  const std::string icon = w.array(read_file(o.icon_rgba));
  const std::string roots_pem = read_file(o.roots);
  const std::string extra_ca_pem = trust_file(raw_settings, "caFile", o.source_root);
  // The shell parses these lists off its start-up path, so a list it could not use must
  // stop the build here instead.
  require_certificates(roots_pem, o.roots.string());
  if (!extra_ca_pem.empty()) require_certificates(extra_ca_pem, "the settings' extraTrust.caFile");
  const std::string roots = w.view(roots_pem);
  const std::string extra_ca = w.view(extra_ca_pem);
  const std::string node_cert = w.view(trust_file(raw_settings, "nodeCertFile", o.source_root));

  std::ostringstream src;
  src << "// Generated by genctx. Do not edit.\n#include <cstddef>\n#include <cstdint>\n"
         "#include \"core/context/generated.hpp\"\n\nnamespace corvane::generated {\nnamespace {\n";
  src << w.out().str();
  src << "const AssetEntry kAssets[] = {\n";
  for (const auto& [key, blob] : table) src << "  {" << cpp_string(key) << ", " << blob << ", " << blob << "_size},\n";
  src << "};\nconst std::string_view kHashes[] = {\n";
  for (const auto& h : hashes) src << "  " << cpp_string(h) << ",\n";
  if (hashes.empty()) src << "  std::string_view{},\n";
  src << "};\nconst std::string_view kPageScripts[] = {\n";
  for (const auto& v : script_views) src << "  " << v << ",\n";
  if (script_views.empty()) src << "  std::string_view{},\n";
  src << "};\n}  // namespace\n\n";
  src << "std::span<const AssetEntry> asset_entries() { return kAssets; }\n";
  src << "std::span<const std::string_view> script_hashes() { return std::span(kHashes, " << hashes.size() << "); }\n";
  src << "std::string_view settings_json() { return " << settings_view << "; }\n";
  src << "std::span<const std::string_view> page_scripts() { return std::span(kPageScripts, " << script_views.size()
      << "); }\n";
  src << "std::span<const std::uint8_t> default_icon_rgba() { return std::span(" << icon << ", " << icon
      << "_size); }\n";
  src << "std::string_view root_certificates_pem() { return " << roots << "; }\n";
  src << "std::string_view extra_trust_ca_pem() { return " << extra_ca << "; }\n";
  src << "std::string_view node_certificate_pem() { return " << node_cert << "; }\n";
  src << "}  // namespace corvane::generated\n";
  write_file(o.source_out, src.str());
  std::cout << "genctx: " << files.size() << " assets, " << raw_total << " bytes stored in " << stored_total
            << " bytes\n";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    const auto settings = corvane::parse_settings(read_file(options.settings));
    process_page(options, settings);
    write_source(options);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "genctx: " << e.what() << "\n";
    return 1;
  }
}
