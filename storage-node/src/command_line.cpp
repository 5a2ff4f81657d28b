#include "command_line.hpp"

#include <CLI/CLI.hpp>

namespace corvane::node {
namespace {

void add_duration(CLI::App& app, const std::string& flag, std::chrono::milliseconds& target, const std::string& what) {
    app.add_option_function<long long>(
           flag, [&target](long long ms) { target = std::chrono::milliseconds(ms); },
           what + " in milliseconds (default " + std::to_string(target.count()) + ")")
        ->check(CLI::Range(1LL, 86'400'000LL));
}

}  // namespace

std::variant<NodeConfig, ExitRequest> parse_command_line(int argc, char** argv) {
    NodeConfig config;
    CLI::App app{"corvane-node: a storage node for Corvane Rizivi Hub records and their change streams"};
    app.set_version_flag("--version", "corvane-node 0.3.0");

    app.add_option("--listen", config.listen,
                   "address:port to listen on; repeatable; a host name binds each of its addresses")
        ->capture_default_str();
    app.add_option("--db", config.database, "SQLite database file (created when absent)")->required();
    app.add_option("--tokens", config.tokens_file, "file of accepted access tokens, one per line")
        ->required()
        ->check(CLI::ExistingFile);
    auto* cert = app.add_option("--tls-cert", config.tls_cert, "PEM certificate chain")->check(CLI::ExistingFile);
    auto* key = app.add_option("--tls-key", config.tls_key, "PEM private key")->check(CLI::ExistingFile);
    auto* plain = app.add_flag("--plain-http", config.plain_http,
                               "serve plain HTTP (only behind a TLS-terminating reverse proxy)");
    plain->excludes(cert)->excludes(key);
    app.add_option("--allow-origin", config.allowed_origins,
                   "CORS origin allowed to read answers; repeatable; '*' allows every origin")
        ->capture_default_str();
    app.add_option("--body-limit", config.body_limit, "largest accepted request body in bytes")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{64}, std::size_t{1} << 30));
    app.add_option("--max-streams", config.max_streams, "open change streams allowed in total")
        ->capture_default_str();
    app.add_option("--max-streams-per-token", config.max_streams_per_token,
                   "open change streams allowed per access token")
        ->capture_default_str();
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
    add_duration(app, "--idle-timeout-ms", config.idle_timeout, "time a kept-alive connection may wait for its next request");
    add_duration(app, "--shutdown-grace-ms", config.shutdown_grace,
                 "time allowed for requests in flight after SIGTERM/SIGINT");
    app.add_option("--threads", config.threads, "network threads (0: one per processor)")->capture_default_str();
    app.add_option("--store-connections", config.store_connections, "SQLite connections and store threads")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{64}));
    app.add_option("--ready-file", config.ready_file,
                   "file written with the bound address:port lines once the node accepts connections");

    try {
        app.parse(argc, argv);
        if (!config.plain_http && (config.tls_cert.empty() || config.tls_key.empty())) {
            throw CLI::ValidationError("--tls-cert and --tls-key are required unless --plain-http is given");
        }
        if (config.listen.empty()) throw CLI::ValidationError("--listen needs at least one address");
    } catch (const CLI::ParseError& error) {
        return ExitRequest{app.exit(error)};
    }
    return config;
}

}  // namespace corvane::node
