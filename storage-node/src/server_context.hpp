#pragma once
// What every connection of one running node shares.

#include <atomic>

#include <boost/asio/thread_pool.hpp>

#include "access_log.hpp"
#include "change_hub.hpp"
#include "connection_registry.hpp"
#include "cors_policy.hpp"
#include "group_commit.hpp"
#include "live_tokens.hpp"
#include "node_config.hpp"
#include "record_store.hpp"
#include "web_client.hpp"

namespace corvane::node {

struct ServerContext {
  const NodeConfig& config;
  const LiveTokens& tokens;
  const CorsPolicy& cors;
  RecordStore& store;
  boost::asio::thread_pool& store_pool;  // reads
  GroupCommit& writer;                   // writes
  ChangeHub& hub;
  AccessLog& log;
  ConnectionRegistry& connections;
  const WebClient* web_client;  // the page served at /app, when the node serves one
  std::atomic<bool>& stopping;
};

}  // namespace corvane::node
