/*
 * Runs a program in a child process with standard output and standard error sent to two temporary
 * files, waits for it to end, and returns its status with the contents of both.
 */
#include "program_run.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace corvane::node::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& arguments) {
  TempDir output;
  // Files rather than pipes: the program can print any amount on either stream without blocking
  // while the parent only waits.
  const auto out_file = output / "out";
  const auto err_file = output / "err";
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    // Needs a path in the first argument, since PATH is not searched; status 127 means that the
    // exec failed, 126 that the redirection did.
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ProgramResult result;
  // A program killed by SIGTERM (15) gives 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}

ProgramResult run_node_command(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), CORVANE_NODE_BINARY);
  return run_program(arguments);
}

}  // namespace corvane::node::testing
