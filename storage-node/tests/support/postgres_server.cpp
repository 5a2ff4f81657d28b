/*
 * Sets up throwaway PostgreSQL clusters with initdb, runs a server on them and sends it SQL
 * through libpq. A server starts either as a child of this process or detached through pg_ctl;
 * both ways share the choice of account, the making of the cluster and the settings, and differ in
 * who stops it: the destructor for a child, stop_detached for the other, which finds the cluster
 * through the location file. TestDatabase reaches its server through shared(), which settles on
 * one server per process. Each SQL call opens a connection of its own, so session state does not
 * carry over between calls.
 */
#include "postgres_server.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::node::testing {
namespace {

// initdb creates this role and url_for logs in as it, so both have to use the same name.
constexpr const char* superuser = "postgres";
constexpr const char* kOwnerAccount = "postgres";  // who runs the server when the tests run as root
// Limits the wait for a private server only; the detached start gives pg_ctl its own limit with -t
// 90.
constexpr auto kStartDeadline = std::chrono::seconds(90);

// A file that cannot be opened reads as an empty string, which shared() and stop_detached take to
// mean that no server was recorded.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strips the end of the text only: "/tmp/x\n" becomes "/tmp/x", and leading spaces stay.
std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Where initdb and postgres are: pg_config names them on Debian; else the newest installed version.
std::filesystem::path server_programs() {
  // Without pg_config the shell prints nothing to the pipe, fgets returns null and the search
  // below takes over.
  if (FILE* pipe = popen("pg_config --bindir 2>/dev/null", "r")) {
    char line[4096] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    const std::filesystem::path bindir = trim(read ? line : "");
    // pg_config can be installed without the server, so its answer counts only when initdb is
    // really there.
    if (!bindir.empty() && std::filesystem::exists(bindir / "initdb")) return bindir;
  }
  std::vector<std::filesystem::path> found;
  std::error_code ignored;
  // With an error code the iterator of a missing directory is simply empty, so that case ends in
  // the exception below and not in a filesystem error.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
    if (std::filesystem::exists(entry.path() / "bin" / "initdb")) found.push_back(entry.path() / "bin");
  }
  if (found.empty()) {
    throw std::runtime_error(
        "PostgreSQL's server programs (initdb, postgres) are missing; scripts/setup installs them");
  }
  // Compares the version directories as numbers: as text, "9" would sort after "10" and be taken
  // for the newest.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
  });
  return found.back();
}

// The default value means "stay the current user"; uid and gid count only when switch_user is set.
struct Account {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Account cluster_owner() {
  if (geteuid() != 0) return {};
  const passwd* entry = getpwnam(kOwnerAccount);
  if (entry == nullptr) {
    throw std::runtime_error(std::string("the tests run as root, and PostgreSQL refuses to: they need the '") +
                             kOwnerAccount + "' account (scripts/setup installs postgresql, which makes it)");
  }
  return {true, entry->pw_uid, entry->pw_gid};
}

// Changes the owner of the directory itself, not of what is in it, so it has to come before initdb
// fills it. Does nothing when no change of user is needed.
void hand_over(const std::filesystem::path& directory, const Account& owner) {
  if (owner.switch_user && chown(directory.c_str(), owner.uid, owner.gid) != 0) {
    throw std::runtime_error("cannot give " + directory.string() + " to " + kOwnerAccount);
  }
}

// Starts `arguments` as the cluster's owner with its output in `log`. With `die_with_parent` the
// program gets SIGQUIT (an immediate stop) when the thread that started it ends.
pid_t spawn(const Account& owner, const std::vector<std::string>& arguments, const std::filesystem::path& log,
            bool die_with_parent) {
  // execv wants writable, null-terminated pointers, hence the copy. Both vectors are built before
  // the fork, so that the child need not allocate memory, which could deadlock if another thread
  // held the allocator's lock at that moment.
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before the change of user, with the caller's rights. O_CLOEXEC closes this descriptor
    // at the exec, while the copies made by dup2 stay open as the program's output.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (owner.switch_user && (setgroups(0, nullptr) != 0 || setgid(owner.gid) != 0 || setuid(owner.uid) != 0))
      _exit(126);
    // After the change of user, which clears it.
    if (die_with_parent) prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // execv does not search PATH, so the first argument has to be a path. It returns only on
    // failure; _exit then ends the child without running the parent's exit handlers or flushing
    // its buffered output a second time.
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the program and folds both kinds of ending into one number as a shell does: exit
// status 1 gives 1, death by SIGKILL (9) gives 137.
int run(const Account& owner, const std::vector<std::string>& arguments, const std::filesystem::path& log) {
  const pid_t pid = spawn(owner, arguments, log, false);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void make_cluster(const Account& owner, const std::filesystem::path& directory) {
  hand_over(directory, owner);
  const auto bindir = server_programs();
  const auto log = directory / "initdb.log";
  // "trust" lets clients in without a password, which is why url_for carries none. --no-sync
  // spares only initdb's own flush to disk; the server still runs with fsync on.
  const int status = run(owner,
                         {(bindir / "initdb").string(), "-D", (directory / "data").string(), "-A", "trust", "-U",
                          superuser, "-E", "UTF8", "--locale=C.UTF-8", "--no-sync", "--no-instructions"},
                         log);
  if (status != 0) throw std::runtime_error("initdb failed (" + std::to_string(status) + "): " + read_file(log));
}

// Only the socket in the cluster's directory; no TCP. Durable like a production server.
std::vector<std::string> server_settings(const std::filesystem::path& directory) {
  // The private start passes these as separate arguments, but start_detached joins them with
  // spaces, so an entry must not contain one.
  return {"-k", directory.string(), "-c", "listen_addresses=", "-c", "max_connections=300", "-c", "fsync=on"};
}

std::string url_for(const std::filesystem::path& socket_directory, const std::string& database) {
  return "postgresql:///" + database + "?host=" + socket_directory.string() + "&user=" + superuser;
}

// A server that is still starting up refuses connections, which PQping reports as something other
// than PQPING_OK, so this is true only once it accepts them.
bool answers(const std::filesystem::path& socket_directory) {
  return PQping(url_for(socket_directory, "postgres").c_str()) == PQPING_OK;
}

void wait_until_answering(const std::filesystem::path& directory, pid_t child) {
  const auto give_up = std::chrono::steady_clock::now() + kStartDeadline;
  while (!answers(directory)) {
    int status = 0;
    // Notices a server that ended early, such as on a bad setting, and reports its log at once
    // instead of polling until the deadline.
    if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
      throw std::runtime_error("postgres ended at start: " + read_file(directory / "server.log"));
    }
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("postgres did not start: " + read_file(directory / "server.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string random_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string text;
  // Takes the low four bits of each byte, so 0xA7 gives '7' and 8 bytes give 8 characters.
  // Lower-case hex lets the name stand in SQL without quotes.
  for (const unsigned char byte : bytes) text += "0123456789abcdef"[byte & 15U];
  return text;
}

}  // namespace

PostgresServer& PostgresServer::shared() {
  // Initialised once even when several threads call at the same time; if the start throws, the
  // next call tries again. Being static, a private server is stopped at normal process exit.
  static const std::unique_ptr<PostgresServer> server = []() -> std::unique_ptr<PostgresServer> {
    if (const char* location = std::getenv("CORVANE_TEST_POSTGRES")) {
      const std::filesystem::path directory = trim(read_file(location));
      // A recorded server is used only if it answers; otherwise the process starts its own. An
      // adopted server keeps postmaster_ at -1, so the destructor leaves it running.
      if (!directory.empty() && answers(directory))
        return std::unique_ptr<PostgresServer>(new PostgresServer(directory));
    }
    return start_private();
  }();
  return *server;
}

std::unique_ptr<PostgresServer> PostgresServer::start_private() {
  auto directory = std::make_unique<TempDir>();
  const auto owner = cluster_owner();
  make_cluster(owner, directory->path());
  auto arguments =
      std::vector<std::string>{(server_programs() / "postgres").string(), "-D", (directory->path() / "data").string()};
  const auto settings = server_settings(directory->path());
  arguments.insert(arguments.end(), settings.begin(), settings.end());
  // The object exists before the process does, so when the wait below times out, its destructor
  // stops the server.
  std::unique_ptr<PostgresServer> server(new PostgresServer(directory->path()));
  server->postmaster_ = spawn(owner, arguments, directory->path() / "server.log", true);
  // Moved only after the last use of `directory`; from here the path comes from the server object.
  // As a member, the directory is destroyed after the destructor's body, when the server has
  // ended.
  server->owned_directory_ = std::move(directory);
  wait_until_answering(server->socket_directory_, server->postmaster_);
  return server;
}

PostgresServer::~PostgresServer() {
  if (postmaster_ > 0) {
    // SIGQUIT makes postgres stop at once without a checkpoint, which is enough for a cluster that
    // is thrown away. The wait keeps its files in place until it has ended.
    kill(postmaster_, SIGQUIT);
    waitpid(postmaster_, nullptr, 0);
  }
}

void PostgresServer::start_detached(const std::filesystem::path& location_file) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-node-postgres-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so `pattern` holds the real name only after
  // this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path directory = pattern;
  const auto owner = cluster_owner();
  make_cluster(owner, directory);
  // pg_ctl takes the server's options as one string and passes them through a shell, where an
  // empty setting would vanish unless written as ''.
  std::string options;
  for (const auto& setting : server_settings(directory))
    options += (options.empty() ? "" : " ") + (setting.empty() ? "''" : setting);
  // -w makes pg_ctl return once the server is ready; the server itself then runs on without it.
  const int status = run(owner,
                         {(server_programs() / "pg_ctl").string(), "-D", (directory / "data").string(), "-l",
                          (directory / "server.log").string(), "-w", "-t", "90", "-o", options, "start"},
                         directory / "pg_ctl.log");
  if (status != 0 || !answers(directory)) {
    throw std::runtime_error("pg_ctl start failed: " + read_file(directory / "pg_ctl.log") +
                             read_file(directory / "server.log"));
  }
  // Written last, so the file never names a server whose start failed.
  std::ofstream(location_file) << directory.string() << "\n";
}

void PostgresServer::stop_detached(const std::filesystem::path& location_file) {
  const std::filesystem::path directory = trim(read_file(location_file));
  // Without this return, an empty name would make the data directory below the relative path
  // "data".
  if (directory.empty()) return;
  // The status is not checked, so the files are removed even when the server has already ended.
  // pg_ctl also refuses to run as root, hence the owner's account.
  run(cluster_owner(),
      {(server_programs() / "pg_ctl").string(), "-D", (directory / "data").string(), "-m", "immediate", "-w", "stop"},
      "/dev/null");
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  std::filesystem::remove(location_file, ignored);
}

std::string PostgresServer::url(const std::string& database) const { return url_for(socket_directory_, database); }

namespace {

struct Connection {
  explicit Connection(const std::string& url) : handle(PQconnectdb(url.c_str())) {
    if (PQstatus(handle) != CONNECTION_OK) {
      // Copied before PQfinish frees the text. PQfinish is called by hand because the destructor
      // does not run when the constructor throws.
      const std::string message = PQerrorMessage(handle);
      PQfinish(handle);
      throw std::runtime_error("PostgreSQL: " + message);
    }
  }
  ~Connection() { PQfinish(handle); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  PGconn* handle;
};

}  // namespace

void PostgresServer::execute(const std::string& database, const std::string& sql) const {
  Connection connection(url(database));
  // Several statements in one string run as a single transaction unless they contain their own
  // BEGIN or COMMIT, and the status is that of the last one run.
  PGresult* result = PQexec(connection.handle, sql.c_str());
  const auto status = PQresultStatus(result);
  const std::string message = PQresultErrorMessage(result);
  PQclear(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error("PostgreSQL: " + message);
}

std::string PostgresServer::query_value(const std::string& database, const std::string& sql) const {
  Connection connection(url(database));
  PGresult* result = PQexec(connection.handle, sql.c_str());
  std::string value;
  // A query that returns no row counts as a failure, while an SQL NULL comes back as an empty
  // string.
  const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0;
  const std::string message = PQresultErrorMessage(result);
  if (ok) value = PQgetvalue(result, 0, 0);
  PQclear(result);
  if (!ok) throw std::runtime_error("PostgreSQL: no value from " + sql + ": " + message);
  return value;
}

TestDatabase::TestDatabase() : name_("node_" + random_suffix()) {
  // CREATE DATABASE needs a connection to a database that already exists, hence "postgres".
  PostgresServer::shared().execute("postgres", "CREATE DATABASE " + name_);
}

TestDatabase::~TestDatabase() {
  try {
    // Sent from "postgres" because a session cannot drop the database it is connected to.
    PostgresServer::shared().execute("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The server is gone; so is the database.
  }
}

}  // namespace corvane::node::testing
