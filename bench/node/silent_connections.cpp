// Load generator: do connections that never send a request starve other clients of a node?
//
// Holds --silent TLS connections to the node that complete the handshake and then say nothing,
// spread over --sources loopback addresses (127.0.1.1, 127.0.1.2, ...) and opened again as soon
// as the node closes one. Once they are up (or --settle-seconds have passed), --clients clients
// from 127.0.0.1 each make one record read every --interval-ms on a fresh TLS connection for
// --seconds, every request (connect, handshake, request, answer) bounded by --timeout-ms.
// Prints "result name value" lines: requests made, answered, timed out or failed, and the
// answered requests' latency.
//
// Every loop here is bounded in time and stops by itself; it talks to loopback only.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Runs everything as coroutines on one io_context driven by the main thread. One coroutine per
// silent connection keeps a handshaken TLS stream open, while a controlling coroutine in main
// waits for those streams, starts the clients, waits for them to finish and stops the context.
// Both sides connect through open_tls, whose deadline stays on the stream until replaced. They
// report through a shared Tally, which steers the controlling coroutine during the run and
// supplies the printed figures after it.
constexpr auto kReopenPause = std::chrono::milliseconds(100);

struct Options {
  int port = 0;
  std::string ca_file;
  std::string token;
  int silent = 1000;
  int sources = 8;
  int clients = 20;
  int interval_ms = 100;
  int timeout_ms = 5000;
  int seconds = 20;
  int settle_seconds = 20;
};

// Shared by reference between all coroutines without a lock, which holds only because a single
// thread calls io.run(). Running the context on more threads would need a strand or atomics. The
// two int counters go up and down and drive the waits in main; the others only grow.
struct Tally {
  int clients_running = 0;
  int silent_open = 0;
  long silent_opened = 0;
  long requests = 0;
  long answered = 0;
  long timed_out = 0;
  long failed = 0;  // refused, reset or a status other than 200
  std::vector<double> latencies_ms;
};

tcp::endpoint node_endpoint(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Connects from `source` and completes the TLS handshake by `deadline`; throws on failure or expiry.
asio::awaitable<std::unique_ptr<Stream>> open_tls(asio::ssl::context& tls, const Options& options,
                                                  const asio::ip::address& source, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<Stream>(executor, tls);
  // The connection goes to a numeric address, so the name for SNI and for the certificate check
  // has to be given by hand. With verify_peer set in main, the handshake succeeds only if the
  // certificate chains to the --ca file and is valid for "localhost".
  if (!SSL_set_tlsext_host_name(stream->native_handle(), "localhost")) throw std::runtime_error("SNI");
  stream->set_verify_callback(asio::ssl::host_name_verification("localhost"));
  auto& socket = beast::get_lowest_layer(*stream).socket();
  // The socket is opened here rather than by async_connect because it must exist before it can be
  // bound to the source address. Port 0 lets the system choose a free local port.
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(source, 0));
  // An absolute deadline, so connect and handshake share one time budget instead of getting a full
  // one each. It also stays in force for the caller's later reads and writes on this stream.
  beast::get_lowest_layer(*stream).expires_at(deadline);
  co_await beast::get_lowest_layer(*stream).async_connect(node_endpoint(options.port), asio::use_awaitable);
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return stream;
}

// One silent connection, opened again whenever the node ends it, until `until`.
asio::awaitable<void> hold_silent(asio::ssl::context& tls, const Options& options, asio::ip::address source,
                                  Clock::time_point until, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (Clock::now() < until) {
    try {
      const auto stream = co_await open_tls(
          tls, options, source, std::min(until, Clock::now() + std::chrono::milliseconds(options.timeout_ms)));
      ++tally.silent_open;
      ++tally.silent_opened;
      // Replaces the handshake deadline left by open_tls. Without this the read below would expire
      // after timeout_ms, and the connection would be dropped by this side instead of being held.
      beast::get_lowest_layer(*stream).expires_at(until);
      char byte = 0;
      boost::system::error_code ended;
      // Sends nothing and waits for the node to close, for a reset or for `until`. TLS records
      // such as session tickets are handled inside the stream and don't complete the read. The
      // error goes into `ended` instead of being thrown, so the decrement below runs however the
      // wait ends.
      co_await stream->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ended));
      --tally.silent_open;
    } catch (const boost::system::system_error&) {
      // refused, reset or timed out: try again after a pause
    }
    // Reached after a failed attempt as well as after a closed connection, so a node that refuses
    // at once isn't hit in a tight loop. The wait stands outside the handler because co_await
    // isn't allowed inside a catch block.
    pause.expires_after(kReopenPause);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<bool> one_request(asio::ssl::context& tls, const Options& options, Clock::time_point deadline) {
  // The deadline given here also bounds the write and the read below, as nothing resets it. Expiry
  // in any of these steps surfaces as a thrown system_error, which client() sorts into timed out
  // or failed.
  const auto stream = co_await open_tls(tls, options, asio::ip::make_address("127.0.0.1"), deadline);
  http::request<http::empty_body> request{http::verb::get, "/api/getcurrent?recordId=bench-silent", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::authorization, "Bearer " + options.token);
  request.keep_alive(false);
  co_await http::async_write(*stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(*stream, buffer, response, asio::use_awaitable);
  co_return response.result() == http::status::ok;
}

asio::awaitable<void> client(asio::ssl::context& tls, const Options& options, Clock::time_point until, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (Clock::now() < until) {
    // Taken before the connection is opened, so the latency includes connect and handshake, and
    // the same instant anchors both the timeout and the next start.
    const auto started = Clock::now();
    ++tally.requests;
    try {
      if (co_await one_request(tls, options, started + std::chrono::milliseconds(options.timeout_ms))) {
        ++tally.answered;
        tally.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      } else {
        ++tally.failed;
      }
    } catch (const boost::system::system_error& failure) {
      // tcp_stream reports its own expired deadline with this code, which tells a node that was
      // too slow from one that refused or reset the connection.
      if (failure.code() == beast::error::timeout) {
        ++tally.timed_out;
      } else {
        ++tally.failed;
      }
    }
    // Counted from the start of the request, not its end. With a 100 ms interval, an answer after
    // 30 ms leaves 70 ms to wait; one after 250 ms finds the timer already expired and the next
    // request starts at once. A client never has two requests in flight, so a slow node lowers the
    // number of requests: 20 clients over 20 seconds make at most 4000.
    pause.expires_at(started + std::chrono::milliseconds(options.interval_ms));
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  --tally.clients_running;
}

// Polls every 50 ms, letting the other coroutines run in between. It returns in the same way
// whether the condition came true or time ran out, so a caller that cares must look at the state
// itself.
template <typename Condition>
asio::awaitable<void> wait_until(Condition done, Clock::time_point give_up) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (!done() && Clock::now() < give_up) {
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Takes a copy, so sorting leaves the caller's samples in order. The rank is rounded down without
// interpolation: for 10 samples, 0.99 * 9 = 8.91 picks index 8, the second largest. q must lie
// between 0 and 1.
double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"silent connections against corvane-node: are other clients still answered?"};
  app.add_option("--port", options.port)->required();
  app.add_option("--ca", options.ca_file)->required();
  app.add_option("--token", options.token)->required();
  app.add_option("--silent", options.silent, "silent connections held")->capture_default_str();
  app.add_option("--sources", options.sources, "loopback addresses they come from")
      ->capture_default_str()
      ->check(CLI::Range(1, 250));
  app.add_option("--clients", options.clients)->capture_default_str();
  app.add_option("--interval-ms", options.interval_ms, "each client's request interval")->capture_default_str();
  app.add_option("--timeout-ms", options.timeout_ms, "limit of one request, connection included")
      ->capture_default_str();
  app.add_option("--seconds", options.seconds, "measured time")->capture_default_str();
  app.add_option("--settle-seconds", options.settle_seconds, "longest wait for the silent connections")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(options.ca_file);
    tls.set_verify_mode(asio::ssl::verify_peer);

    // Declared after tls so that it is destroyed first: silent coroutines still suspended after
    // the stop are destroyed with it, while the TLS context they refer to still exists.
    asio::io_context io;
    Tally tally;
    // With the defaults the silent side may last 20 + 20 + 2 * 5 = 50 seconds from here. The
    // timeouts are added because a request begun just before the clients' end can run for another
    // timeout_ms.
    const auto settle_until = Clock::now() + std::chrono::seconds(options.settle_seconds);
    // The silent side runs until the clients are done (io.stop); the clients start once it is up.
    const auto silent_until =
        settle_until + std::chrono::seconds(options.seconds) + 2 * std::chrono::milliseconds(options.timeout_ms);
    for (int i = 0; i < options.silent; ++i) {
      const auto source = asio::ip::make_address_v4("127.0.1." + std::to_string(1 + i % options.sources));
      asio::co_spawn(io, hold_silent(tls, options, source, silent_until, tally), asio::detached);
    }
    int silent_at_start = 0;
    // The lambda is handed over uncalled so that co_spawn keeps the closure alive as long as its
    // coroutine. Calling it here would leave the coroutine using captures of a destroyed
    // temporary.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await wait_until([&] { return tally.silent_open >= options.silent; }, settle_until);
          // A snapshot, since the count keeps changing while the clients run. It may be below
          // --silent if the settling time ran out first.
          silent_at_start = tally.silent_open;
          const auto until = Clock::now() + std::chrono::seconds(options.seconds);
          // Set before the clients are spawned because each one decrements it on leaving, and zero
          // is what ends the wait below.
          tally.clients_running = options.clients;
          for (int i = 0; i < options.clients; ++i)
            asio::co_spawn(io, client(tls, options, until, tally), asio::detached);
          co_await wait_until([&] { return tally.clients_running == 0; }, silent_until);
          // Needed for run() to return now: the pending reads of the silent connections would
          // otherwise keep it busy until silent_until.
          io.stop();
        },
        asio::detached);
    io.run();

    const auto share = [&](long part) {
      return tally.requests ? 100.0 * static_cast<double>(part) / static_cast<double>(tally.requests) : 0.0;
    };
    std::printf("silent connections held when measuring: %d of %d (opened %ld times)\n", silent_at_start,
                options.silent, tally.silent_opened);
    std::printf("requests %ld: answered %.1f%%, timed out %.1f%%, failed %.1f%%; answered p50 %.1f ms, p99 %.1f ms\n",
                tally.requests, share(tally.answered), share(tally.timed_out), share(tally.failed),
                percentile(tally.latencies_ms, 0.5), percentile(tally.latencies_ms, 0.99));
    std::printf(
        "result silent_held %d\nresult requests %ld\nresult answered_pct %.1f\nresult timed_out_pct %.1f\n"
        "result failed_pct %.1f\nresult p50_ms %.1f\nresult p99_ms %.1f\n",
        silent_at_start, tally.requests, share(tally.answered), share(tally.timed_out), share(tally.failed),
        percentile(tally.latencies_ms, 0.5), percentile(tally.latencies_ms, 0.99));
  } catch (const std::exception& failure) {
    std::cerr << "silent-connections: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
