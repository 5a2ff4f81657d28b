#pragma once
// Everything the node is told on its command line or in its configuration file, with the defaults
// it runs with.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "write_limits.hpp"

namespace corvane::node {

inline constexpr std::size_t kDefaultBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
// Open connections, change streams included; each holds one descriptor.
inline constexpr std::size_t kDefaultMaxConnections = 12'000;
// Per client address (an IPv6 client per /64 network); 0 turns the per-address cap off.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 256;
// Store connections (and threads) for reads; each node process holds one more for its writes
// (and with PostgreSQL one for change announcements).
inline constexpr std::size_t kDefaultStoreConnections = 4;
inline constexpr std::size_t kMinStoreConnections = 1;
inline constexpr std::size_t kMaxStoreConnections = 64;
// Network threads, each with a loop of its own (two descriptors and a thread apiece); the default,
// two per processor, is held to it as well.
inline constexpr unsigned kMaxNetworkThreads = 256;

struct NodeConfig {
  std::vector<std::string> listen{"127.0.0.1:9441"};  // host:port, [v6]:port; a name binds all its addresses
  std::filesystem::path database;                     // a SQLite file, or a postgresql:// URL
  std::filesystem::path tokens_file;
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
  bool plain_http = false;
  std::vector<std::string> allowed_origins{"*"};
  std::size_t body_limit = kDefaultBodyLimit;
  std::size_t max_streams = 10'000;
  std::size_t max_streams_per_token = 500;
  std::size_t max_connections = kDefaultMaxConnections;
  std::size_t max_connections_per_address = kDefaultMaxConnectionsPerAddress;
  std::chrono::milliseconds keepalive{15'000};
  std::chrono::milliseconds header_timeout{10'000};   // TLS handshake and first request header, from the
                                                      // connection's start; a later header from its first byte
  std::chrono::milliseconds request_timeout{60'000};  // request body, and each piece of an answer
  std::chrono::milliseconds idle_timeout{60'000};     // between requests on a kept-alive connection
  std::chrono::milliseconds shutdown_grace{10'000};
  unsigned threads = 0;                                      // 0: two per processor
  std::size_t store_connections = kDefaultStoreConnections;  // for reads; writes have their own
  std::size_t max_pending_writes = kDefaultMaxPendingWrites;
  std::size_t max_batch_writes = kDefaultMaxBatchWrites;
  std::filesystem::path ready_file;  // written with the bound addresses once listening
  std::filesystem::path web_client;  // the web client's directory, served at /app; none when empty
};

}  // namespace corvane::node
