/*
 * Runs the node binary as a child process for a test and follows it from fork to exit. The
 * constructor builds the command line, forks, and polls until the child's ready file exists, then
 * takes the port from that file. The child's process id is the state the rest depends on: it is
 * positive while there is a child to signal and reap, and -1 once one has been reaped. The log is
 * read afresh from disk on each call, so it can be searched while the node runs and after it has
 * stopped.
 */
#include "node_process.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::node::testing {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(30);

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 137.
int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  // The low six bits pick one of 64 characters, and 256 is a multiple of 64, so each is equally
  // likely.
  for (const unsigned char byte : bytes) token.push_back(alphabet[byte & 63U]);
  return token;
}

NodeKit::NodeKit() {
  const auto pki = dir / "pki";
  const std::string command = std::string(CORVANE_MAKE_PKI) + " '" + pki.string() + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("scripts/make-pki failed");
  ca_file = pki / "ca.pem";
  cert_file = pki / "node.pem";
  key_file = pki / "node-key.pem";
  token_a = random_token();
  token_b = random_token();
  tokens_file = dir / "tokens";
  std::ofstream(tokens_file) << "# test tokens\n" << token_a << "\n\n" << token_b << "\n";
}

NodeProcess::NodeProcess(const NodeKit& kit, std::filesystem::path database, std::vector<std::string> extra_arguments,
                         ProcessLimits limits) {
  const auto ready_file = run_dir_ / "ready";
  const auto log_file = run_dir_ / "node.log";
  std::vector<std::string> arguments{CORVANE_NODE_BINARY, "--listen",     "127.0.0.1:0",      "--db",
                                     database.string(),   "--ready-file", ready_file.string()};
  // Matches whole arguments only, so a flag and its value must be separate elements for the
  // default to be left out.
  const auto given = [&](const char* flag) {
    return std::find(extra_arguments.begin(), extra_arguments.end(), flag) != extra_arguments.end();
  };
  if (!given("--tokens")) arguments.insert(arguments.end(), {"--tokens", kit.tokens_file.string()});
  if (!given("--threads")) arguments.insert(arguments.end(), {"--threads", "2"});
  if (!given("--plain-http")) {
    arguments.insert(arguments.end(), {"--tls-cert", kit.cert_file.string(), "--tls-key", kit.key_file.string()});
  }
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  // These pointers lead into the strings of `arguments`, which must not change before execv.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The kernel sends this when the forking thread ends, so create the node on a thread that
    // outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test process that dies takes its node with it
    const int log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    // A hard limit below the inherited soft one needs `soft` set too: setrlimit refuses a soft
    // limit above the hard one, and the child exits with 126.
    if (limits.hard) descriptors.rlim_max = *limits.hard;
    if (limits.soft) descriptors.rlim_cur = *limits.soft;
    if ((limits.soft || limits.hard) && setrlimit(RLIMIT_NOFILE, &descriptors) != 0) _exit(126);
    if (limits.file_size) {
      // The limit also covers the log. The unlimited hard value leaves room to raise the soft one
      // later.
      const rlimit file_size{*limits.file_size, RLIM_INFINITY};
      std::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
      if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (!std::filesystem::exists(ready_file)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("corvane-node ended at start (status " + std::to_string(decode_wait_status(status)) +
                               "): " + log());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("corvane-node did not start: " + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto ready = read_file(ready_file);
  // Text ending in ":40123" gives 40123; stoi ignores a trailing newline.
  port_ = std::stoi(ready.substr(ready.rfind(':') + 1));
}

NodeProcess::~NodeProcess() {
  // Waiting after the kill ensures the node is gone before its run directory is removed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string NodeProcess::log() const { return read_file(run_dir_ / "node.log"); }

bool NodeProcess::wait_for_log(const std::string& needle, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches from the start of the log, so an earlier occurrence counts too.
  while (log().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int NodeProcess::stop(int signal_number) {
  if (pid_ <= 0) throw std::logic_error("the node is not running");
  kill(pid_, signal_number);
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("corvane-node did not stop on signal " + std::to_string(signal_number));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Keeps the destructor from signalling an id the system may have reused, and makes a second stop
  // throw.
  pid_ = -1;
  return decode_wait_status(status);
}

}  // namespace corvane::node::testing
