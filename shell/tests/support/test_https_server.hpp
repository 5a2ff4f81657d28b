/*
 * Gives tests a scratch folder, certificates written into it and a child HTTPS server that uses
 * them. A test makes the folder, runs make_test_pki on it and passes the resulting paths to
 * TestHttpsServer, whose constructor returns only after the child has printed its port. One pipe
 * carries that port back; the other stays open as the child's standard input while the object
 * lives.
 */
#pragma once
// Starts shell/tests/support/https_test_server.py on a free loopback port and stops it
// when the object goes. Requests that reached it can be read back from its log.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing_support {

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Throwaway certificates made by make_test_pki.sh.
inline void make_test_pki(const std::filesystem::path& folder) {
  const std::string command =
      std::string(CORVANE_SOURCE_DIR) + "/shell/tests/support/make_test_pki.sh '" + folder.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_test_pki.sh failed");
}

class TestHttpsServer {
 public:
  TestHttpsServer(const std::filesystem::path& cert, const std::filesystem::path& key, std::filesystem::path log_path)
      : log_path_(std::move(log_path)) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // Without this the child would hold the write end of its own standard input and could never
    // see it close.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/shell/tests/support/https_test_server.py";
    std::vector<std::string> args = {"python3", script,       "--cert", cert.string(),
                                     "--key",   key.string(), "--log",  log_path_.string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until the spawn is done.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    // With the parent's copy closed, a child that dies before printing ends the read below instead
    // of leaving it blocked.
    close(from_child[1]);
    keep_alive_ = to_child[1];
    if (spawned != 0) {
      close(from_child[0]);
      throw std::runtime_error("cannot start the test server");
    }
    FILE* out = fdopen(from_child[0], "r");
    if (out == nullptr || std::fscanf(out, "%d", &port_) != 1) {
      if (out != nullptr) std::fclose(out);
      throw std::runtime_error("the test server did not report its port");
    }
    // This closes from_child[0] as well, since fdopen took the descriptor over.
    std::fclose(out);
  }
  ~TestHttpsServer() {
    close(keep_alive_);
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child, so no zombie is left and the log has its last entry before the
    // destructor returns.
    waitpid(pid_, &status, 0);
  }
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  int port() const { return port_; }
  std::string origin(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  // Every request that has reached the server so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> entries;
    // The log is read from its start on each call; if it does not exist yet, the list is empty.
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
  }

 private:
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int keep_alive_ = -1;
  int port_ = 0;
};

}  // namespace corvane::testing_support
