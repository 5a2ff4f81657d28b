/*
 * Turns the argument vector and the optional configuration file into one of three results: a node
 * to run, a change to the token file, or an exit status. The parser writes straight into the
 * fields of a NodeConfig and a TokenCommand, which therefore have to outlive the parse. Rules that
 * depend on the kind of command are checked after the parse, and they throw the parser's own
 * exception types so that one handler reports every bad command line.
 */
#include "command_line.hpp"

#include <fstream>

#include <CLI/CLI.hpp>

#ifndef CORVANE_NODE_DEFAULT_CONFIG
#define CORVANE_NODE_DEFAULT_CONFIG ""
#endif

namespace corvane::node {
namespace {

namespace fs = std::filesystem;

// The configuration file read when --config is not given; a packaged node names its file in
// /etc here. A default file that does not exist is skipped.
constexpr const char* kDefaultConfigFile = CORVANE_NODE_DEFAULT_CONFIG;

// The callback keeps a reference to `target` and runs during the parse, while the help text takes
// the default from `target` right here, so the field must already hold its default. Zero is
// refused, so no limit can be switched off this way; the upper bound is one day (24 * 60 * 60 *
// 1000 = 86,400,000 ms).
void add_duration(CLI::App& app, const std::string& flag, std::chrono::milliseconds& target, const std::string& what) {
  app.add_option_function<long long>(
         flag, [&target](long long ms) { target = std::chrono::milliseconds(ms); },
         what + " in milliseconds (default " + std::to_string(target.count()) + ")")
      ->check(CLI::Range(1LL, 86'400'000LL));
}

// Tries the file by opening it for reading and closing it again, so that a wrong path is reported
// with its option name before the node starts.
void require_readable_file(const fs::path& path, const std::string& flag) {
  std::error_code error;
  // A directory needs its own test because opening one for reading can succeed on Linux. With the
  // error_code overload a missing path does not throw; it gives false and then fails to open.
  if (fs::is_directory(path, error) || !std::ifstream(path)) {
    throw CLI::ValidationError(flag, "cannot read the file " + path.string());
  }
}

// Each option is bound to its field by reference, and capture_default_str copies the field's
// present value into the help. Defaults thus live in NodeConfig alone and must be set before this
// call.
void add_node_options(CLI::App& app, NodeConfig& config) {
  app.add_option("--listen", config.listen,
                 "address:port to listen on; repeatable; a host name binds each of its addresses")
      ->capture_default_str();
  app.add_option("--db", config.database,
                 "SQLite database file (created when absent), or a postgresql:// URL of a database that several "
                 "node processes may share; required to run a node");
  // The token subcommands use this option too, so it is not marked as required here; each kind of
  // command checks it after the parse.
  app.add_option("--tokens", config.tokens_file,
                 "file of accepted access tokens: plain tokens or hashed entries, one per line");
  auto* cert = app.add_option("--tls-cert", config.tls_cert, "PEM certificate chain");
  auto* key = app.add_option("--tls-key", config.tls_key, "PEM private key");
  auto* plain =
      app.add_flag("--plain-http", config.plain_http, "serve plain HTTP (only behind a TLS-terminating reverse proxy)");
  // Giving --plain-http together with either TLS option fails the parse, so check_node_config only
  // has to look for missing TLS files.
  plain->excludes(cert)->excludes(key);
  app.add_option("--allow-origin", config.allowed_origins,
                 "CORS origin allowed to read answers; repeatable; '*' allows every origin")
      ->capture_default_str();
  // Accepts 64 bytes to 1 GiB (1 << 30 = 1,073,741,824).
  app.add_option("--body-limit", config.body_limit, "largest accepted request body in bytes")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{64}, std::size_t{1} << 30));
  app.add_option("--max-streams", config.max_streams, "open change streams allowed in total")->capture_default_str();
  app.add_option("--max-streams-per-token", config.max_streams_per_token,
                 "open change streams allowed per access token")
      ->capture_default_str();
  // Zero is out of range here: unlike the per-address cap below, the total cap cannot be turned
  // off.
  app.add_option("--max-connections", config.max_connections,
                 "open connections allowed in total, change streams included; past it a new one is closed at once")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}));
  app.add_option("--max-connections-per-address", config.max_connections_per_address,
                 "open connections allowed per client address (IPv6: per /64); 0 for no per-address cap")
      ->capture_default_str();
  add_duration(app, "--keepalive-ms", config.keepalive, "keep-alive comment interval on change streams");
  add_duration(app, "--header-timeout-ms", config.header_timeout,
               "time allowed for the TLS handshake and first request header, and for each later request header");
  add_duration(app, "--request-timeout-ms", config.request_timeout,
               "time allowed for a request body and for each piece of an answer");
  add_duration(app, "--idle-timeout-ms", config.idle_timeout,
               "time a kept-alive connection may wait for its next request");
  add_duration(app, "--shutdown-grace-ms", config.shutdown_grace,
               "time allowed for requests in flight after SIGTERM/SIGINT");
  app.add_option("--threads", config.threads, "network threads (0: two per processor)")
      ->capture_default_str()
      ->check(CLI::Range(0U, kMaxNetworkThreads));
  app.add_option("--store-connections", config.store_connections,
                 "store connections and threads for reads; writes have one of their own")
      ->capture_default_str()
      ->check(CLI::Range(kMinStoreConnections, kMaxStoreConnections));
  app.add_option("--max-pending-writes", config.max_pending_writes,
                 "writes admitted and not yet answered; past it a write gets 503 at once")
      ->capture_default_str()
      ->check(CLI::Range(kMinPendingWrites, kMaxPendingWritesLimit));
  app.add_option("--max-batch-writes", config.max_batch_writes, "writes stored together in one transaction")
      ->capture_default_str()
      ->check(CLI::Range(kMinBatchWrites, kMaxBatchWritesLimit));
  app.add_option("--ready-file", config.ready_file,
                 "file written with the bound address:port lines once the node accepts connections");
  app.add_option("--web-client", config.web_client,
                 "directory of the web client's build, served at /app without a token");
}

// Borrowed pointers to subcommands that the App owns, valid while it lives. They are kept to ask,
// after the parse, which one was given.
struct TokenSubcommands {
  CLI::App* token;
  CLI::App* add;
  CLI::App* list;
  CLI::App* revoke;
};

// Both `add --label` and the positional label of `revoke` write to command.label, which works
// because one run takes exactly one action. Fallthrough hands an option that a subcommand does not
// know to its parent, so in `token add --tokens FILE` the option climbs from add to token to the
// app.
TokenSubcommands add_token_subcommands(CLI::App& app, TokenCommand& command) {
  auto* token = app.add_subcommand("token", "manage the access tokens of the token file (--tokens)");
  // Exactly one action must follow: a bare `token` is an error, and parse_command_line relies on
  // this when it picks the action.
  token->require_subcommand(1);
  token->fallthrough();
  auto* add = token->add_subcommand("add", "add a new random token: printed once, only its SHA-256 is stored");
  add->add_option("--label", command.label, "the name to list and revoke it by (default: token- and 8 hex digits)");
  add->fallthrough();
  auto* list = token->add_subcommand("list", "list the tokens by label and creation time; never shows a token");
  list->fallthrough();
  auto* revoke = token->add_subcommand("revoke", "remove the token with this label; running nodes stop accepting it");
  revoke->add_option("label", command.label, "the token's label")->required();
  revoke->fallthrough();
  return {token, add, list, revoke};
}

// These rules hold only for running a node. Marking the options as required in the parser would
// make `token list` fail for want of --db.
void check_node_config(const NodeConfig& config) {
  // Empty values are tested before files are opened, so a forgotten option is reported as required
  // and not as an unreadable file.
  if (config.database.empty()) throw CLI::RequiredError("--db");
  if (config.tokens_file.empty()) throw CLI::RequiredError("--tokens");
  require_readable_file(config.tokens_file, "--tokens");
  if (!config.plain_http) {
    if (config.tls_cert.empty() || config.tls_key.empty()) {
      throw CLI::ValidationError("--tls-cert and --tls-key are required unless --plain-http is given");
    }
    require_readable_file(config.tls_cert, "--tls-cert");
    require_readable_file(config.tls_key, "--tls-key");
  }
  if (config.listen.empty()) throw CLI::ValidationError("--listen needs at least one address");
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, char** argv) {
  NodeConfig config;
  TokenCommand token_command;
  CLI::App app{"corvane-node: a storage node for Corvane Rizivi Hub records and their change streams"};
  // The version flag, like --help, ends the parse by throwing, so it leaves through the handler at
  // the end of this function.
  app.set_version_flag("--version", "corvane-node 0.3.0");
  app.set_config("--config", kDefaultConfigFile,
                 "read options from this file: one 'name = value' line per option, named as the long option "
                 "without '--'; lists as [\"a\", \"b\"]; the command line wins");
  // An unknown name in the file fails the parse, so a misspelt option cannot silently leave its
  // default in force.
  app.allow_config_extras(CLI::config_extras_mode::error);
  add_node_options(app, config);
  const auto subcommands = add_token_subcommands(app, token_command);

  try {
    app.parse(argc, argv);
    // Handled before check_node_config, since a token command needs only the token file.
    if (subcommands.token->parsed()) {
      if (config.tokens_file.empty()) throw CLI::RequiredError("--tokens");
      token_command.tokens_file = config.tokens_file;
      // Revoke needs no test of its own: one of the three was parsed, so it is what remains.
      token_command.action = subcommands.add->parsed()    ? TokenCommand::Action::add
                             : subcommands.list->parsed() ? TokenCommand::Action::list
                                                          : TokenCommand::Action::revoke;
      return token_command;
    }
    check_node_config(config);
  } catch (const CLI::ParseError& error) {
    // Help and version requests arrive here too: exit prints their text and returns 0, while for a
    // real error it prints the message and returns a nonzero status.
    return ExitRequest{app.exit(error)};
  }
  return config;
}

}  // namespace corvane::node
