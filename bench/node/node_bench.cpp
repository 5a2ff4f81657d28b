// Load generator for corvane-node, measured against nginx serving a static file over HTTPS on the
// same machine in the same run:
//   1. requests per second over kept-alive HTTPS connections: node writes, node reads, nginx GETs;
//   2. delay from a write to "data: UPDATE" on each of N open change streams, against the round
//      trip of one GET to nginx while N idle connections are open to it.
// Prints a table and "result name value" lines for the run script.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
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

#include "bench_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using bench::arm_timeout;
using bench::connect_to;
using bench::kIoTimeout;
using bench::make_request;
using bench::Stream;

// One value can shape both sides of the comparison: listeners is the number of change streams on
// the node and also of idle connections to nginx, and writes is the number of timed writes and
// also of timed nginx GETs. Changing either keeps the two latency figures comparable.
struct Options {
  int node_port = 0;
  int nginx_port = 0;
  std::string ca_file;
  std::string token;
  std::string static_path = "/record.json";
  int seconds = 5;
  int connections = 8;
  int listeners = 1000;
  int writes = 100;
  std::size_t body_bytes = 2048;
};

// Sends the same request over one connection until the deadline, one at a time. The request is
// taken by value because the coroutine runs after the call that made it has returned; tls and done
// are references and must outlive the io_context's run.
asio::awaitable<void> hammer(asio::ssl::context& tls, int port, http::request<http::string_body> request,
                             Clock::time_point until, std::uint64_t& done) {
  auto stream = co_await connect_to(tls, port);
  // Kept across requests, since a read may take in bytes beyond the response it completes.
  beast::flat_buffer buffer;
  // The deadline is checked between requests only, so a request already under way is finished and
  // counted.
  while (Clock::now() < until) {
    // The limit is a fixed point in time, not a span per operation, so it is set anew before each
    // write and read; otherwise a long run would hit the first one.
    arm_timeout(*stream);
    co_await http::async_write(*stream, request, asio::use_awaitable);
    http::response<http::string_body> response;
    arm_timeout(*stream);
    co_await http::async_read(*stream, buffer, response, asio::use_awaitable);
    if (response.result() != http::status::ok) {
      throw std::runtime_error("status " + std::to_string(response.result_int()) + " for " +
                               std::string(request.target()));
    }
    // A plain increment is enough although all connections share the counter: their coroutines run
    // on the one thread that calls io.run().
    ++done;
  }
}

// Starts count coroutines and runs them all to their end, then rethrows the first failure; the
// others are not cut short by it. A coroutine lambda reaches its captures through spawn, which
// therefore has to stay alive until io.run() returns, as this by-value parameter does.
template <typename Spawn>
void run_all(asio::io_context& io, int count, Spawn spawn) {
  std::exception_ptr failure;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(io, spawn(i), [&failure](std::exception_ptr error) {
      if (error && !failure) failure = error;
    });
  }
  // A context whose earlier run ended for lack of work stays stopped, and run() would return at
  // once. nginx_round_trips uses its context twice and depends on this.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Requests per second over all connections together. request_for is called once per connection
// with its index, and that connection repeats the request it got.
double throughput(asio::ssl::context& tls, const Options& options, int port,
                  const std::function<http::request<http::string_body>(int)>& request_for) {
  asio::io_context io;
  std::uint64_t done = 0;
  const auto started = Clock::now();
  const auto until = started + std::chrono::seconds(options.seconds);
  run_all(io, options.connections, [&](int i) { return hammer(tls, port, request_for(i), until, done); });
  // Divides by the time really taken, connection set-up and the last answers included, not by
  // options.seconds: 40000 requests in 5.02 s give about 7968 per second.
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - started).count();
}

struct Percentiles {
  double p50_ms;
  double p99_ms;
};

// Takes a copy because it sorts. The position is rounded down with no interpolation: for 100
// samples p50 is index 49 (from 49.5) and p99 is index 98 (from 98.01).
Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) throw std::runtime_error("no samples");
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return {at(0.50), at(0.99)};
}

// One change stream: counts announcements and notes when each arrived.
struct ListenRound {
  // Shared by all streams, so it must not change until every announcement of the current write has
  // been counted.
  Clock::time_point write_sent;
  int heard = 0;
  std::vector<double> delays_ms;
  int opened = 0;
};

asio::awaitable<void> listen_stream(asio::ssl::context& tls, const Options& options, ListenRound& round,
                                    std::vector<std::unique_ptr<Stream>>& keep) {
  auto stream = co_await connect_to(tls, options.node_port);
  // The same record that listener_latency writes to.
  auto request = make_request(http::verb::get, "/api/listen?recordId=bench-listen", options.token);
  request.set(http::field::accept, "text/event-stream");
  arm_timeout(*stream);
  co_await http::async_write(*stream, request, asio::use_awaitable);
  std::string pending;
  char buffer[4096];
  bool opened = false;
  for (;;) {
    boost::system::error_code error;
    arm_timeout(*stream);
    const auto n =
        co_await stream->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    pending.append(buffer, n);
    // The flag makes each stream count once, even though the marker may still be in the kept text
    // at the next read.
    if (!opened && pending.find(": listening") != std::string::npos) {
      opened = true;
      ++round.opened;
    }
    for (auto at = pending.find("data: UPDATE"); at != std::string::npos; at = pending.find("data: UPDATE")) {
      // The clock is read when this thread gets to the stream, so the delay includes the time
      // spent on streams handled before it.
      round.delays_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - round.write_sent).count());
      ++round.heard;
      // Drops everything through the 12 characters of the match, so that no announcement is
      // counted twice and several in one read are each found.
      pending.erase(0, at + 12);
    }
    // Keeps a tail longer than either marker, so that one split between reads, such as "data: UP"
    // and then "DATE", is still found, while the text stays bounded.
    if (pending.size() > 64) pending.erase(0, pending.size() - 64);
  }
  keep.push_back(std::move(stream));
}

// Polls the condition, giving the thread back between checks so that the coroutines that change
// its state can run. The 200 microsecond step does not blur the delays, which the listeners take
// themselves.
template <typename Condition>
asio::awaitable<void> wait_until(Condition condition, Clock::time_point give_up) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!condition()) {
    if (Clock::now() > give_up) throw std::runtime_error("timed out waiting for the listeners");
    timer.expires_after(std::chrono::microseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Percentiles listener_latency(asio::ssl::context& tls, const Options& options) {
  asio::io_context io;
  ListenRound round;
  // Declared after io and so destroyed before it: a stream must not outlive its io_context.
  std::vector<std::unique_ptr<Stream>> finished;
  for (int i = 0; i < options.listeners; ++i) {
    asio::co_spawn(io, listen_stream(tls, options, round, finished), asio::detached);
  }
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto open_deadline = Clock::now() + std::chrono::seconds(60);
        // No write goes out until every stream has reported that it is listening, since each write
        // is expected to be heard on all of them.
        co_await wait_until([&] { return round.opened == options.listeners; }, open_deadline);
        auto writer = co_await connect_to(tls, options.node_port);
        beast::flat_buffer buffer;
        for (int w = 0; w < options.writes; ++w) {
          // heard is never reset, so the target is cumulative: with 1000 listeners it is 1000
          // after the first write and 2000 after the second.
          const auto expected = (w + 1) * options.listeners;
          auto request = make_request(http::verb::post, "/api/hereyouare?recordId=bench-listen", options.token,
                                      R"({"parts":[{"i":0,"d":"write )" + std::to_string(w) + R"("}]})");
          round.write_sent = Clock::now();
          arm_timeout(*writer);
          co_await http::async_write(*writer, request, asio::use_awaitable);
          http::response<http::string_body> response;
          arm_timeout(*writer);
          co_await http::async_read(*writer, buffer, response, asio::use_awaitable);
          const auto heard_deadline = Clock::now() + std::chrono::seconds(30);
          co_await wait_until([&] { return round.heard >= expected; }, heard_deadline);
        }
        // The listeners go on reading after the last write, so io.run() would not return by
        // itself.
        io.stop();
      },
      [&failure](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return percentiles(round.delays_ms);
}

asio::awaitable<void> idle_connection(asio::ssl::context& tls, int port, int& opened,
                                      std::vector<std::unique_ptr<Stream>>& keep) {
  auto stream = co_await connect_to(tls, port);
  keep.push_back(std::move(stream));
  ++opened;
}

// Opens the idle connections first and holds them in idle, then times GETs one after another on a
// further connection, each from before its sending until its response is read whole.
Percentiles nginx_round_trips(asio::ssl::context& tls, const Options& options) {
  asio::io_context io;
  std::vector<std::unique_ptr<Stream>> idle;
  int opened = 0;
  for (int i = 0; i < options.listeners; ++i)
    asio::co_spawn(io, idle_connection(tls, options.nginx_port, opened, idle), asio::detached);
  io.run();
  // Detached coroutines drop their exceptions, so a failed connection shows only in this count.
  if (opened != options.listeners) throw std::runtime_error("could not open the idle nginx connections");
  std::vector<double> samples;
  run_all(io, 1, [&](int) -> asio::awaitable<void> {
    auto stream = co_await connect_to(tls, options.nginx_port);
    beast::flat_buffer buffer;
    const auto request = make_request(http::verb::get, options.static_path, "");
    for (int w = 0; w < options.writes; ++w) {
      const auto sent = Clock::now();
      arm_timeout(*stream);
      co_await http::async_write(*stream, request, asio::use_awaitable);
      http::response<http::string_body> response;
      arm_timeout(*stream);
      co_await http::async_read(*stream, buffer, response, asio::use_awaitable);
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  });
  return percentiles(samples);
}

// Builds a two-part record of about the given size. The framing takes 41 bytes, so 2048 leaves
// 2007, or 1003 for each part, and the body comes to 2047 bytes.
std::string record_body(std::size_t bytes) {
  const std::string framing = R"({"parts":[{"i":0,"d":""},{"i":1,"d":""}]})";
  // The min keeps the unsigned subtraction from wrapping: below 41 bytes both parts are empty and
  // the body is the bare framing.
  const auto each = (bytes - std::min(bytes, framing.size())) / 2;
  return R"({"parts":[{"i":0,"d":")" + std::string(each, 'a') + R"("},{"i":1,"d":")" + std::string(each, 'b') +
         R"("}]})";
}

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"corvane-node benchmark against nginx"};
  app.add_option("--node-port", options.node_port)->required();
  app.add_option("--nginx-port", options.nginx_port)->required();
  app.add_option("--ca", options.ca_file)->required();
  app.add_option("--token", options.token)->required();
  app.add_option("--static-path", options.static_path)->capture_default_str();
  app.add_option("--seconds", options.seconds)->capture_default_str();
  app.add_option("--connections", options.connections)->capture_default_str();
  app.add_option("--listeners", options.listeners)->capture_default_str();
  app.add_option("--writes", options.writes, "writes (and nginx round trips) in the latency part")
      ->capture_default_str();
  app.add_option("--body-bytes", options.body_bytes)->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(options.ca_file);
    tls.set_verify_mode(asio::ssl::verify_peer);

    const auto body = record_body(options.body_bytes);
    const double nginx_rps = throughput(tls, options, options.nginx_port,
                                        [&](int) { return make_request(http::verb::get, options.static_path, ""); });
    // Runs before the reads, which fetch the same records: connection i writes bench-i here and
    // reads bench-i there.
    const double write_rps = throughput(tls, options, options.node_port, [&](int i) {
      return make_request(http::verb::post, "/api/hereyouare?recordId=bench-" + std::to_string(i), options.token, body);
    });
    const double read_rps = throughput(tls, options, options.node_port, [&](int i) {
      return make_request(http::verb::get, "/api/getcurrent?recordId=bench-" + std::to_string(i), options.token);
    });
    const auto nginx_latency = nginx_round_trips(tls, options);
    const auto update_latency = listener_latency(tls, options);

    // The ratio is node over nginx throughout, so above 1 favours the node in the rates and nginx
    // in the delays.
    std::printf("%-52s %12s %12s %8s\n", "measure", "node", "nginx", "ratio");
    std::printf("%-52s %12.0f %12.0f %8.2f\n", "writes/s (node) vs static GETs/s (nginx)", write_rps, nginx_rps,
                write_rps / nginx_rps);
    std::printf("%-52s %12.0f %12.0f %8.2f\n", "reads/s (node) vs static GETs/s (nginx)", read_rps, nginx_rps,
                read_rps / nginx_rps);
    std::printf("%-52s %12.2f %12.2f %8.2f\n", "p50 ms: write->UPDATE (node) vs GET round trip", update_latency.p50_ms,
                nginx_latency.p50_ms, update_latency.p50_ms / nginx_latency.p50_ms);
    std::printf("%-52s %12.2f %12.2f %8.2f\n", "p99 ms: write->UPDATE (node) vs GET round trip", update_latency.p99_ms,
                nginx_latency.p99_ms, update_latency.p99_ms / nginx_latency.p99_ms);
    std::printf("result nginx_rps %.0f\nresult write_rps %.0f\nresult read_rps %.0f\n", nginx_rps, write_rps, read_rps);
    std::printf("result update_p50_ms %.2f\nresult update_p99_ms %.2f\n", update_latency.p50_ms, update_latency.p99_ms);
    std::printf("result nginx_p50_ms %.2f\nresult nginx_p99_ms %.2f\n", nginx_latency.p50_ms, nginx_latency.p99_ms);
  } catch (const std::exception& failure) {
    std::cerr << "node-bench: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
