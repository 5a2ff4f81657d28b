#pragma once
// A real corvane-node process for a test: throwaway certificates from scripts/make-pki, its own
// database and token file, a free loopback port, and its log kept for the failure message.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "temp_dir.hpp"

namespace corvane::node::testing {

std::string random_token();

// Certificates and a token file shared by the nodes of one test suite.
struct NodeKit {
  NodeKit();
  TempDir dir;
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::filesystem::path tokens_file;
  std::string token_a;
  std::string token_b;
};

// The limits the node process starts with; unset ones are inherited.
struct ProcessLimits {
  std::optional<std::uint64_t> soft;  // open files
  std::optional<std::uint64_t> hard;
  // The largest file it may write, as a full disk would stop it (SIGXFSZ ignored, so a write past
  // it fails as on a full disk instead of ending the process); raised later with prlimit.
  std::optional<std::uint64_t> file_size;
};

class NodeProcess {
 public:
  // Starts the node on 127.0.0.1 with a free port and waits until it accepts connections.
  NodeProcess(const NodeKit& kit, std::filesystem::path database, std::vector<std::string> extra_arguments = {},
              ProcessLimits limits = {});
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const { return "https://localhost:" + std::to_string(port_); }
  std::string log() const;
  // Waits until the log holds `needle`; false at the limit, which only guards against a hang.
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Sends the signal and waits for the end; the exit status, or 128 + signal when killed by one.
  int stop(int signal_number);

 private:
  TempDir run_dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace corvane::node::testing
