/*
 * Starts the node, accepts connections while it runs and takes it down in order. run_server builds
 * the shared objects, opens the store and the sockets, and then blocks in the network loops. Each
 * listening socket has one coroutine that takes a connection, asks the limiter for a slot and
 * starts another coroutine to serve it. A signal sets the stopping flag, closes the listening
 * sockets and lets requests under way finish, with a timer thread to stop the loops if that takes
 * too long. Declaration order in run_server matters, because later objects refer to earlier ones
 * and are destroyed first.
 */
#include "server.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <list>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "change_fan_out.hpp"
#include "connection_limiter.hpp"
#include "descriptor_limit.hpp"
#include "listen_address.hpp"
#include "network_loops.hpp"
#include "postgres_change_feed.hpp"
#include "record_store_factory.hpp"
#include "session.hpp"
#include "tls_context.hpp"
#include "token_reload.hpp"

namespace corvane::node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::strand<asio::io_context::executor_type>>;

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kRefusalNoteInterval = std::chrono::seconds(10);

// IPv6 hosts get brackets so that the port stays distinct: ::1 with port 8080 becomes [::1]:8080.
std::string describe(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// One entry can resolve to several addresses, such as a host name with both IPv4 and IPv6, and two
// entries can name the same one. Duplicates are dropped because binding again to an address that
// is already listening fails. An entry that does not parse ends the start with an exception.
std::vector<tcp::endpoint> resolve_listen_addresses(asio::io_context& io, const std::vector<std::string>& listen) {
  tcp::resolver resolver(io);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& text : listen) {
    const auto address = parse_listen_address(text);
    if (!address) throw std::runtime_error("--listen: " + address.error());
    const auto results = resolver.resolve(address.value().host, address.value().port,
                                          tcp::resolver::passive | tcp::resolver::numeric_service);
    for (const auto& entry : results) {
      if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end()) {
        endpoints.push_back(entry.endpoint());
      }
    }
  }
  return endpoints;
}

// Returns a list because the accept coroutines and the stop handler keep references to its
// elements, and list elements do not move. If one address fails, the exception closes the sockets
// opened so far.
std::list<Acceptor> open_acceptors(asio::io_context& io, const std::vector<std::string>& listen) {
  std::list<Acceptor> acceptors;
  for (const auto& endpoint : resolve_listen_addresses(io, listen)) {
    auto& acceptor = acceptors.emplace_back(asio::make_strand(io));
    try {
      acceptor.open(endpoint.protocol());
      // Lets a restarted node bind while connections of its predecessor are still in TIME_WAIT.
      acceptor.set_option(asio::socket_base::reuse_address(true));
      if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
      acceptor.bind(endpoint);
      acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& failure) {
      throw std::runtime_error("cannot listen on " + describe(endpoint) + ": " + failure.code().message());
    }
  }
  return acceptors;
}

// Written whole (renamed into place) so that a reader never sees half of it.
void write_ready_file(const std::filesystem::path& path, const std::list<Acceptor>& acceptors) {
  if (path.empty()) return;
  auto partial = path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    // The endpoint is asked of the socket, not taken from the configuration, so port 0 shows up as
    // the port the system chose.
    for (const auto& acceptor : acceptors) out << describe(acceptor.local_endpoint()) << "\n";
    if (!out) throw std::runtime_error("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, path);
}

// A connection refused for the caps is not logged one by one: a flood of them would flood the
// log. The first after a quiet spell is logged at once, the rest as a count at most every
// kRefusalNoteInterval.
class RefusalNotes {
 public:
  // With refusals at 0, 3 and 11 seconds, the first is noted with a count of 1, the second is only
  // counted, and the third is noted with a count of 2. There is no timer, so a remaining count
  // waits for the next refusal. Each accept coroutine has its own instance, which is why there is
  // no lock.
  void refused(ConnectionRefusal reason, const ConnectionLimiter& limiter, AccessLog& log) {
    ++unreported_;
    const auto now = std::chrono::steady_clock::now();
    if (last_note_ && now - *last_note_ < kRefusalNoteInterval) return;
    const auto& caps = limiter.caps();
    const auto which = reason == ConnectionRefusal::total_cap
                           ? "the connection cap (" + std::to_string(caps.total) + ")"
                           : "the per-address connection cap (" + std::to_string(caps.per_address) + ")";
    log.note("refused " + std::to_string(unreported_) + " connection(s), the last at " + which + "; " +
             std::to_string(limiter.open()) + " open");
    unreported_ = 0;
    last_note_ = now;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_note_;
  std::size_t unreported_ = 0;
};

// Holds the connection's slot until the connection has ended.
ConnectionTask<void> serve_admitted(ConnectionSocket socket, [[maybe_unused]] ConnectionLimiter::Slot slot,
                                    ServerContext& context, asio::ssl::context* tls) {
  if (tls != nullptr) {
    co_await serve_tls_connection(std::move(socket), *tls, context);
  } else {
    co_await serve_plain_connection(std::move(socket), context);
  }
}

// Runs on the acceptor's strand until the acceptor is closed. The network loop is chosen before
// the accept, so that the new socket is created on the executor that will serve it.
asio::awaitable<void> accept_connections(Acceptor& acceptor, NetworkLoops& loops, ServerContext& context,
                                         ConnectionLimiter& limiter, asio::ssl::context* tls) {
  RefusalNotes refusals;
  for (;;) {
    boost::system::error_code error;
    ConnectionExecutor connection_loop = loops.next().get_executor();
    ConnectionSocket socket =
        co_await acceptor.async_accept(connection_loop, asio::redirect_error(asio::use_awaitable, error));
    // Closing the acceptor aborts a pending accept. The is_open check covers a close that came
    // while no accept was pending, for example during the pause below.
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors or a connection reset before it was taken: wait a little, go on.
      context.log.note("accept failed: " + error.message());
      // When descriptors run out, the waiting connection stays in the queue, so trying again at
      // once would fail again and spin.
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryDelay);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    const auto client = socket.remote_endpoint(error);
    if (error) continue;  // gone already; the socket closes here
    // The result holds either a slot or the reason for refusal. The slot has to be moved into the
    // serving coroutine, because this one goes on to the next accept.
    auto admission = limiter.admit(client.address());
    if (const auto* refusal = std::get_if<ConnectionRefusal>(&admission)) {
      refusals.refused(*refusal, limiter, context.log);
      continue;  // closed here, before anything is read from it
    }
    // Turns off Nagle's algorithm so that small answers are not held back. An error is ignored,
    // since the connection works without the option.
    socket.set_option(tcp::no_delay(true), error);
    // Fetched in a statement of its own because the call below moves from socket, and the order in
    // which arguments are evaluated is not fixed.
    auto executor = socket.get_executor();
    asio::co_spawn(
        executor,
        serve_admitted(std::move(socket), std::move(std::get<ConnectionLimiter::Slot>(admission)), context, tls),
        asio::detached);
  }
}

// Ends the network loop by force when the orderly stop takes longer than allowed.
class StopDeadline {
 public:
  // The wait has its own thread, so it expires even when every network thread is busy. Its
  // predicate is always false, so only the time limit or a stop request ends it. Destroying the
  // jthread requests the stop and joins, so a node that finishes early wakes the thread and
  // on_expiry is skipped. Whatever on_expiry refers to must outlive this object.
  void arm(std::chrono::milliseconds grace, std::function<void()> on_expiry) {
    thread_ = std::jthread([grace, on_expiry = std::move(on_expiry)](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait_for(lock, stop, grace, [] { return false; });
      if (!stop.stop_requested()) on_expiry();
    });
  }

 private:
  std::jthread thread_;
};

// The configured caps, the total kept within the descriptors left once the store and the
// listening sockets are open.
ConnectionCaps fit_connection_caps(const NodeConfig& config, const DescriptorLimit& descriptors, AccessLog& log) {
  // At least 1, so that a tight descriptor limit still leaves a node that can answer. With room
  // for 900, a configured total of 5000 becomes 900, while 500 stays as it is.
  const auto fitting = std::max<std::size_t>(1, connections_that_fit(descriptors.limit, descriptors_in_use()));
  ConnectionCaps caps{config.max_connections, config.max_connections_per_address};
  if (caps.total > fitting) {
    log.note("warning: --max-connections " + std::to_string(caps.total) + " does not fit the open-file limit " +
             std::to_string(descriptors.limit) + "; at most " + std::to_string(fitting) +
             " connections are accepted (raise the limit, for example LimitNOFILE= or ulimit -Hn)");
    caps.total = fitting;
  }
  log.note(
      "connection caps: " + std::to_string(caps.total) + " in total, " +
      (caps.per_address == 0 ? std::string("none per address") : std::to_string(caps.per_address) + " per address"));
  return caps;
}

}  // namespace

// An empty path gives nullopt and a node without a web client; a path that is set but cannot be
// loaded stops the start.
std::optional<WebClient> load_web_client(const NodeConfig& config, AccessLog& log) {
  if (config.web_client.empty()) return std::nullopt;
  auto client = WebClient::load(config.web_client);
  if (!client) throw std::runtime_error("--web-client: " + client.error());
  log.note("serving the web client at /app from " + config.web_client.string() + " (" +
           std::to_string(client.value().file_count()) + " files)");
  return std::move(client).value();
}

int run_server(const NodeConfig& config, TokenRegistry initial_tokens, std::ostream& log_output) {
  AccessLog log(log_output);
  const auto descriptors = raise_descriptor_limit();
  log.note(describe(descriptors));
  if (initial_tokens.size() == 0) {
    log.note(
        "warning: the token file holds no token; every record request is refused until one is added "
        "(corvane-node token add)");
  }
  LiveTokens tokens(std::move(initial_tokens));
  const auto web_client = load_web_client(config, log);
  auto opened =
      open_record_store(config.database, config.store_connections, [&log](const std::string& text) { log.note(text); });
  for (const auto& warning : opened.warnings) log.note("warning: " + warning);
  auto& store = *opened.store;
  // Blocking reads run here and not on the network threads, with one thread for each configured
  // store connection.
  asio::thread_pool store_pool(config.store_connections);
  const CorsPolicy cors(config.allowed_origins);
  ChangeHub hub(config.max_streams, config.max_streams_per_token);
  ConnectionRegistry connections;
  std::atomic<bool> stopping{false};

  std::optional<asio::ssl::context> tls;
  // Stays empty for plain HTTP; the accept coroutines then get a null pointer and choose the plain
  // path.
  if (!config.plain_http) tls.emplace(make_tls_context(config.tls_cert, config.tls_key));

  // Outlives the network loop: a connection forced to end with it gives its slot back then.
  std::optional<ConnectionLimiter> limiter;
  NetworkLoops loops(config.threads != 0 ? config.threads : default_network_threads());
  auto& io = loops.first();
  ChangeFanOut fan_out(hub, loops);
  // After the network loop, so that it ends first: it answers the writes still admitted (posting
  // to a loop that has stopped is harmless) before the loop goes away.
  GroupCommit writer(
      store, GroupCommitLimits{config.max_pending_writes, config.max_batch_writes, kDefaultMaxBatchBytes},
      [&fan_out](std::span<const RecordChange> changed) {
        for (const auto& change : changed) fan_out.announce(change);
      },
      [&log](const std::string& text) { log.note(text); });
  // Holds only references and pointers, so everything named here has to outlive the connections
  // that use it.
  ServerContext context{config,  tokens, cors, store,       store_pool,
                        writer,  hub,    log,  connections, web_client ? &*web_client : nullptr,
                        stopping};
  // Other node processes on the same database: their changes are announced here too.
  std::optional<PostgresChangeFeed> feed;
  if (opened.shared_database) {
    feed.emplace(*opened.shared_database, opened.origin,
                 PostgresChangeFeed::Handlers{[&fan_out](const RecordChange& change) { fan_out.announce(change); },
                                              [&hub] { hub.publish_all(); },
                                              [&log](const std::string& text) { log.note(text); }});
  }
  // Opened only after the web client, the store and the certificate have loaded, so a node that
  // cannot start does not collect clients in its backlog.
  auto acceptors = open_acceptors(io, config.listen);
  // The caps can be worked out only now that the store and the listening sockets hold their
  // descriptors. This must come before the accept coroutines are started, since they are given the
  // limiter by reference.
  limiter.emplace(fit_connection_caps(config, descriptors, log));
  StopDeadline deadline;
  TokenReload token_reload(io, config.tokens_file, tokens, hub, log);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Armed once. A second signal is still caught by the signal set, so it neither kills the process
  // nor restarts the stop.
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    log.note("stopping: no new connections, ending change streams, finishing requests in flight");
    // Set before idle connections are woken, because serve_requests tests it before each request
    // and could otherwise settle into another wait.
    stopping = true;
    for (auto& acceptor : acceptors) {
      // An acceptor must not be used from two threads at once, so the close is posted to the
      // strand on which its coroutine runs.
      asio::post(acceptor.get_executor(), [&acceptor] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      });
    }
    connections.stop_idle_connections();
    token_reload.stop();
    hub.close();
    loops.release();
    deadline.arm(config.shutdown_grace, [&loops] { loops.stop(); });
  });

  for (auto& acceptor : acceptors) {
    asio::co_spawn(acceptor.get_executor(),
                   accept_connections(acceptor, loops, context, *limiter, tls ? &*tls : nullptr), asio::detached);
    log.note("listening on " + describe(acceptor.local_endpoint()) + (tls ? " (https)" : " (plain http)"));
  }
  token_reload.start();
  // The sockets already listen at this point, so a client that sees the file can connect at once.
  write_ready_file(config.ready_file, acceptors);

  loops.run();
  // Waits for reads still on the store's threads, which use the store and the context that are
  // destroyed on return.
  store_pool.join();
  const auto written = writer.counters();
  log.note("stopped; " + std::to_string(written.writes) + " write(s) in " + std::to_string(written.commits) +
           " commit(s)");
  return 0;
}

}  // namespace corvane::node
