// Load generator for bench/node/scale: one measure per run against one node address (a node
// process, or haproxy in front of several).
//   writes  N kept-alive connections each writing its own record as fast as it is answered for S
//           seconds: writes per second and each write's round trip.
//   reads   the same with reads of a record of the same size: the node's ceiling without the disk.
//           With --unchanged, each read names the version it holds (If-None-Match) and is
//           answered 304: what a change stream's listeners cost a node when they read after an
//           announcement of a record they already hold. Both spread their connections over
//           --threads threads.
//   notify  L change streams over R records (the same number on each), then rounds of one write to
//           every record from W writer connections: for each announcement, the delay from sending
//           its record's write and the delay beyond that write's answer (the write's own commit),
//           once as this program reads them and once as the kernel stamped their arrival.
//           With --node-pid, the node's resident memory before, with L idle kept-alive connections
//           (one request answered on each), and once each of them has become a change stream.
// Prints "result name value" lines. Every network wait has a time-out, and so has the whole run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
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

namespace {

// Connections opened at once while the streams are set up: more only fill the accept queue.
constexpr int kConcurrentOpenings = 64;

struct Options {
  std::string mode;
  int port = 0;
  std::string ca_file;
  std::string token;
  int seconds = 5;
  int connections = 64;
  int listeners = 1000;
  int records = 1;
  int rounds = 50;
  int writers = 16;
  int threads = 1;
  int node_pid = 0;
  int run_limit_seconds = 600;
  std::size_t body_bytes = 2048;
  bool unchanged_reads = false;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Arrival times as the kernel stamped the packets (CLOCK_REALTIME, in ns). Taken at the socket,
// they leave out how long this single-threaded generator takes to get round to each of
// thousands of streams, which is the client's cost and not the node's.
using KernelTime = std::int64_t;

void stamp_arrivals(Stream& stream) {
  const int on = 1;
  auto& socket = beast::get_lowest_layer(stream).socket();
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    throw std::runtime_error("SO_TIMESTAMPNS refused");
  }
}

KernelTime realtime_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<KernelTime>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Waits until bytes are readable on the stream's socket and returns the kernel's arrival stamp of
// the first of them, leaving them in place for the TLS layer. Only for a stream whose TLS layer
// holds no bytes read ahead: the next bytes are then the next record.
asio::awaitable<KernelTime> next_arrival(Stream& stream) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  arm_timeout(stream);
  co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(socket.native_handle(), &message, MSG_PEEK | MSG_DONTWAIT) <= 0) co_return realtime_now();
  for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      co_return static_cast<KernelTime>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    }
  }
  co_return realtime_now();
}

double ms_between(KernelTime from, KernelTime to) { return static_cast<double>(to - from) / 1e6; }

// One request on a kept-alive connection; throws unless the answer has the expected status.
// Returns the answer's entity tag.
asio::awaitable<std::string> read_answer(Stream& stream, beast::flat_buffer& buffer,
                                         const http::request<http::string_body>& request,
                                         http::status expected = http::status::ok) {
  http::response<http::string_body> response;
  arm_timeout(stream);
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  if (response.result() != expected) {
    throw std::runtime_error("status " + std::to_string(response.result_int()) + " for " +
                             std::string(request.target()));
  }
  co_return std::string(response[http::field::etag]);
}

asio::awaitable<std::string> exchange(Stream& stream, beast::flat_buffer& buffer,
                                      const http::request<http::string_body>& request,
                                      http::status expected = http::status::ok) {
  arm_timeout(stream);
  co_await http::async_write(stream, request, asio::use_awaitable);
  auto tag = co_await read_answer(stream, buffer, request, expected);
  co_return tag;
}

std::string record_body(std::size_t bytes, int serial) {
  const auto mark = std::to_string(serial);
  const std::string framing = R"({"parts":[{"i":0,"d":""},{"i":1,"d":""}]})";
  const auto room = bytes - std::min(bytes, framing.size() + mark.size());
  return R"({"parts":[{"i":0,"d":")" + mark + std::string(room / 2, 'a') + R"("},{"i":1,"d":")" +
         std::string(room - room / 2, 'b') + R"("}]})";
}

std::string write_target(int record) { return "/api/hereyouare?recordId=scale-" + std::to_string(record); }
std::string read_target(int record) { return "/api/getcurrent?recordId=scale-" + std::to_string(record); }

// Runs the coroutines to their end; the first failure ends the run with it.
template <typename Spawn>
void run_all(asio::io_context& io, int count, Spawn spawn) {
  std::exception_ptr failure;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(io, spawn(i), [&failure, &io](std::exception_ptr error) {
      if (error && !failure) {
        failure = error;
        io.stop();
      }
    });
  }
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) throw std::runtime_error("no samples");
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return {at(0.50), at(0.99), samples.back()};
}

void print_percentiles(const std::string& name, const Percentiles& p) {
  std::printf("result %s_p50_ms %.2f\nresult %s_p99_ms %.2f\nresult %s_max_ms %.2f\n", name.c_str(), p.p50,
              name.c_str(), p.p99, name.c_str(), p.max);
}

// writes: each connection writes its own record over and over. reads: each connection writes its
// record once, then reads it over and over, which costs the node the same TLS and HTTP work with
// a body of the same size and no commit: the processors' ceiling beside the writes' figure.
// The connections are spread over --threads generator threads, each with its own io_context, so
// that the generator's own TLS does not bound what it measures where it has processors to spare.
struct RequestShare {
  asio::io_context io;
  std::vector<int> connections;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::string> tags;  // of each connection's record, as its write was answered
  std::uint64_t done = 0;
  std::vector<double> round_trips;
};

asio::awaitable<void> open_for_requests(RequestShare& share, asio::ssl::context& tls, const Options& options,
                                        std::size_t index, bool reads) {
  share.streams[index] = co_await connect_to(tls, options.port);
  if (reads) {
    beast::flat_buffer buffer;
    const auto first_write = make_request(http::verb::post, write_target(share.connections[index]), options.token,
                                          record_body(options.body_bytes, 0));
    share.tags[index] = co_await exchange(*share.streams[index], buffer, first_write);
  }
}

asio::awaitable<void> request_until(RequestShare& share, const Options& options, std::size_t index, bool reads,
                                    Clock::time_point until) {
  auto& stream = *share.streams[index];
  const int record = share.connections[index];
  beast::flat_buffer buffer;
  auto read = make_request(http::verb::get, read_target(record), options.token);
  if (options.unchanged_reads) read.set(http::field::if_none_match, share.tags[index]);
  const auto read_status = options.unchanged_reads ? http::status::not_modified : http::status::ok;
  for (int serial = 1; Clock::now() < until; ++serial) {
    http::request<http::string_body> write;
    if (!reads) {
      write =
          make_request(http::verb::post, write_target(record), options.token, record_body(options.body_bytes, serial));
    }
    const auto sent = Clock::now();
    if (reads) {
      co_await exchange(stream, buffer, read, read_status);
    } else {
      co_await exchange(stream, buffer, write);
    }
    share.round_trips.push_back(ms_between(sent, Clock::now()));
    ++share.done;
  }
}

// Runs one phase on every share's thread and waits for all of them; the first failure is rethrown.
template <typename Spawn>
void run_shares(std::vector<std::unique_ptr<RequestShare>>& shares, Spawn spawn) {
  std::vector<std::exception_ptr> failures(shares.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < shares.size(); ++t) {
    threads.emplace_back([&, t] {
      auto& share = *shares[t];
      try {
        run_all(share.io, static_cast<int>(share.connections.size()),
                [&](int i) { return spawn(share, static_cast<std::size_t>(i)); });
      } catch (...) {
        failures[t] = std::current_exception();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void measure_requests(asio::ssl::context& tls, const Options& options, bool reads) {
  const int thread_count = std::clamp(options.threads, 1, std::max(1, options.connections));
  std::vector<std::unique_ptr<RequestShare>> shares;
  for (int t = 0; t < thread_count; ++t) shares.push_back(std::make_unique<RequestShare>());
  for (int c = 0; c < options.connections; ++c)
    shares[static_cast<std::size_t>(c % thread_count)]->connections.push_back(c);
  for (auto& share : shares) {
    share->streams.resize(share->connections.size());
    share->tags.resize(share->connections.size());
  }

  // Every connection is open before the clock starts, so that the handshakes fall outside the measure.
  run_shares(shares,
             [&](RequestShare& share, std::size_t i) { return open_for_requests(share, tls, options, i, reads); });
  const auto started = Clock::now();
  const auto until = started + std::chrono::seconds(options.seconds);
  run_shares(shares,
             [&](RequestShare& share, std::size_t i) { return request_until(share, options, i, reads, until); });
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::uint64_t done = 0;
  std::vector<double> round_trips;
  for (const auto& share : shares) {
    done += share->done;
    round_trips.insert(round_trips.end(), share->round_trips.begin(), share->round_trips.end());
  }
  const std::string kind = reads ? "read" : "write";
  std::printf("result %ss_per_s %.0f\n", kind.c_str(), static_cast<double>(done) / seconds);
  print_percentiles(kind, percentiles(round_trips));
}

std::size_t resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

// The node's memory once it has settled: the smallest of a few readings a little apart.
std::size_t settled_resident_kib(int pid) {
  std::size_t lowest = resident_kib(pid);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lowest = std::min(lowest, resident_kib(pid));
  }
  return lowest;
}

struct Listener {
  std::unique_ptr<Stream> stream;
  int record = 0;
  bool opened = false;
};

struct Arrival {
  int record;
  Clock::time_point at;
  KernelTime at_socket;
};

struct WriteTimes {
  Clock::time_point sent;
  Clock::time_point answered;
  KernelTime answered_at_socket;
};

// The condition is a lambda with references only: nothing with a destructor in a co_await (g++ 12).
template <typename Condition>
asio::awaitable<void> wait_until(Condition condition, std::chrono::seconds limit, const char* what) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto give_up = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > give_up) throw std::runtime_error(std::string("timed out waiting for ") + what);
    timer.expires_after(std::chrono::microseconds(500));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> listen_on(Listener& listener, const Options& options, int& opened, std::vector<Arrival>& arrivals,
                                const bool& finished) {
  auto request =
      make_request(http::verb::get, "/api/listen?recordId=scale-" + std::to_string(listener.record), options.token);
  request.set(http::field::accept, "text/event-stream");
  auto& stream = *listener.stream;
  arm_timeout(stream);
  co_await http::async_write(stream, request, asio::use_awaitable);
  std::string pending;
  char buffer[2048];
  for (;;) {
    boost::system::error_code error;
    // Until ": listening" the answer's head may have been read ahead with it.
    KernelTime at_socket = 0;
    if (listener.opened) at_socket = co_await next_arrival(stream);
    arm_timeout(stream);
    const auto n =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (finished) co_return;
      throw std::runtime_error("a change stream ended early: " + error.message());
    }
    const auto now = Clock::now();
    pending.append(buffer, n);
    if (!listener.opened && pending.find(": listening") != std::string::npos) {
      listener.opened = true;
      ++opened;
    }
    for (auto at = pending.find("data: UPDATE"); at != std::string::npos; at = pending.find("data: UPDATE")) {
      arrivals.push_back({listener.record, now, at_socket});
      pending.erase(0, at + 12);
    }
    if (pending.size() > 64) pending.erase(0, pending.size() - 64);
  }
}

void measure_notify(asio::ssl::context& tls, const Options& options) {
  if (options.records < 1 || options.listeners % options.records != 0) {
    throw std::runtime_error("--listeners must be a multiple of --records");
  }
  // Before the connections, so that it outlives them: a socket leaves its io_context when it closes.
  asio::io_context io;
  std::vector<Listener> listeners(static_cast<std::size_t>(options.listeners));
  for (std::size_t i = 0; i < listeners.size(); ++i) listeners[i].record = static_cast<int>(i) % options.records;
  const auto before_kib = options.node_pid ? settled_resident_kib(options.node_pid) : 0;

  // Every connection opened and one request answered on it: an idle kept-alive connection.
  std::size_t next = 0;
  run_all(io, kConcurrentOpenings, [&](int) -> asio::awaitable<void> {
    const auto health = make_request(http::verb::get, "/healthz", "");
    while (next < listeners.size()) {
      auto& listener = listeners[next++];
      listener.stream = co_await connect_to(tls, options.port);
      stamp_arrivals(*listener.stream);
      beast::flat_buffer buffer;
      co_await exchange(*listener.stream, buffer, health);
    }
  });
  const auto idle_kib = options.node_pid ? settled_resident_kib(options.node_pid) : 0;

  int opened = 0;
  bool finished = false;
  std::vector<Arrival> arrivals;
  arrivals.reserve(listeners.size() * static_cast<std::size_t>(options.rounds));
  std::vector<double> from_send;
  std::vector<double> beyond_answer;
  std::vector<double> beyond_answer_at_socket;
  std::size_t listening_kib = 0;
  std::exception_ptr failure;
  for (auto& listener : listeners) {
    asio::co_spawn(io, listen_on(listener, options, opened, arrivals, finished),
                   [&failure, &io](std::exception_ptr error) {
                     if (error && !failure) {
                       failure = error;
                       io.stop();
                     }
                   });
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wait_until([&] { return opened == options.listeners; }, std::chrono::seconds(120),
                            "the streams to open");
        if (options.node_pid) listening_kib = settled_resident_kib(options.node_pid);
        std::vector<std::unique_ptr<Stream>> writers;
        for (int w = 0; w < options.writers; ++w) {
          writers.push_back(co_await connect_to(tls, options.port));
          stamp_arrivals(*writers.back());
        }
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor);
        for (int round = 0; round < options.rounds; ++round) {
          std::vector<WriteTimes> times(static_cast<std::size_t>(options.records));
          int next_record = 0;
          int answered = 0;
          arrivals.clear();
          for (auto& writer : writers) {
            asio::co_spawn(
                executor,
                [&, stream = writer.get()]() -> asio::awaitable<void> {
                  beast::flat_buffer buffer;
                  while (next_record < options.records) {
                    const int record = next_record++;
                    const auto request = make_request(http::verb::post, write_target(record), options.token,
                                                      record_body(options.body_bytes, round));
                    auto& time = times[static_cast<std::size_t>(record)];
                    time.sent = Clock::now();
                    arm_timeout(*stream);
                    co_await http::async_write(*stream, request, asio::use_awaitable);
                    time.answered_at_socket = co_await next_arrival(*stream);
                    co_await read_answer(*stream, buffer, request);
                    time.answered = Clock::now();
                    ++answered;
                  }
                },
                [&failure, &io](std::exception_ptr error) {
                  if (error && !failure) {
                    failure = error;
                    io.stop();
                  }
                });
          }
          co_await wait_until([&] { return answered == options.records && arrivals.size() == listeners.size(); },
                              std::chrono::seconds(60), "the announcements of a round");
          for (const auto& arrival : arrivals) {
            const auto& write = times[static_cast<std::size_t>(arrival.record)];
            from_send.push_back(ms_between(write.sent, arrival.at));
            beyond_answer.push_back(ms_between(write.answered, arrival.at));
            beyond_answer_at_socket.push_back(ms_between(write.answered_at_socket, arrival.at_socket));
          }
          // The next round starts on a quiet node.
          pause.expires_after(std::chrono::milliseconds(20));
          co_await pause.async_wait(asio::use_awaitable);
        }
        finished = true;
        io.stop();
      },
      [&failure, &io](std::exception_ptr error) {
        if (error && !failure) failure = error;
        io.stop();
      });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);

  print_percentiles("update", percentiles(from_send));
  print_percentiles("beyond_answer", percentiles(beyond_answer));
  print_percentiles("beyond_answer_at_socket", percentiles(beyond_answer_at_socket));
  std::printf("result samples %zu\n", from_send.size());
  if (options.node_pid) {
    const auto per = [&](std::size_t later, std::size_t earlier) {
      return later > earlier ? static_cast<double>(later - earlier) * 1024.0 / options.listeners : 0.0;
    };
    std::printf("result rss_before_kib %zu\nresult rss_idle_kib %zu\nresult rss_listening_kib %zu\n", before_kib,
                idle_kib, listening_kib);
    std::printf(
        "result idle_connection_bytes %.0f\nresult listener_bytes %.0f\nresult listener_beyond_idle_bytes %.0f\n",
        per(idle_kib, before_kib), per(listening_kib, before_kib), per(listening_kib, idle_kib));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"corvane-node load at scale: write rate, announcement delay, memory per change stream"};
  app.add_option("mode", options.mode)->required()->check(CLI::IsMember({"writes", "reads", "notify"}));
  app.add_option("--port", options.port)->required();
  app.add_option("--ca", options.ca_file)->required();
  app.add_option("--token", options.token)->required();
  app.add_option("--seconds", options.seconds, "writes: length of the run")->capture_default_str();
  app.add_option("--connections", options.connections, "writes: concurrent writers")->capture_default_str();
  app.add_option("--threads", options.threads, "writes, reads: generator threads the connections are spread over")
      ->capture_default_str();
  app.add_option("--listeners", options.listeners, "notify: change streams")->capture_default_str();
  app.add_option("--records", options.records, "notify: records the streams are spread over")->capture_default_str();
  app.add_option("--rounds", options.rounds, "notify: rounds of one write per record")->capture_default_str();
  app.add_option("--writers", options.writers, "notify: writer connections")->capture_default_str();
  app.add_option("--node-pid", options.node_pid, "notify: the node process whose memory to read")
      ->capture_default_str();
  app.add_option("--body-bytes", options.body_bytes)->capture_default_str();
  app.add_flag("--unchanged", options.unchanged_reads, "reads: each read names the version it holds (answered 304)");
  app.add_option("--run-limit-seconds", options.run_limit_seconds, "the whole run; past it the program fails")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // A node that stops answering between network waits must not hang the benchmark either.
  std::thread([limit = options.run_limit_seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(limit));
    std::fprintf(stderr, "scale-bench: the run took longer than %d s\n", limit);
    std::_Exit(3);
  }).detach();

  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(options.ca_file);
    tls.set_verify_mode(asio::ssl::verify_peer);
    if (options.mode == "writes" || options.mode == "reads") {
      measure_requests(tls, options, options.mode == "reads");
    } else {
      measure_notify(tls, options);
    }
  } catch (const std::exception& failure) {
    std::cerr << "scale-bench: " << failure.what() << "\n";
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
