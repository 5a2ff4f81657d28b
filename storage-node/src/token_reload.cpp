/*
 * Keeps a wait for SIGHUP and an inotify read pending on one strand, and runs the same reload for
 * both. Each handler starts its next wait only after its work is done, and the strand keeps the
 * handlers from running at the same time, so they need no lock between them. A reload parses
 * first, then puts the new tokens in force, then ends the streams of the withdrawn ones.
 */
#include "token_reload.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

namespace corvane::node {
namespace {

namespace asio = boost::asio;

// Written whole (closed after writing) or renamed into place; a half-written file is not looked at.
constexpr std::uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO;

}  // namespace

// SIGHUP is registered here and not in start, so from now on it no longer ends the process.
// hangup_ is built on strand_, which must therefore be declared before it.
TokenReload::TokenReload(asio::io_context& io, std::filesystem::path file, LiveTokens& tokens, ChangeHub& hub,
                         AccessLog& log)
    : strand_(asio::make_strand(io)),
      file_(std::move(file)),
      tokens_(tokens),
      hub_(hub),
      log_(log),
      hangup_(strand_, SIGHUP) {}

TokenReload::~TokenReload() = default;

void TokenReload::start() {
  // Comes first, so that SIGHUP still works when the file can't be watched.
  wait_for_signal();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const auto directory = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
  if (fd < 0 || ::inotify_add_watch(fd, directory.c_str(), kWatchedEvents) < 0) {
    log_.note(std::string("the token file is not watched for changes (") + std::strerror(errno) +
              "); send SIGHUP to read it again");
    if (fd >= 0) ::close(fd);
    return;
  }
  watch_.emplace(strand_, fd);
  wait_for_file_change();
}

void TokenReload::stop() {
  // Posted so that it runs between handlers, never beside one; the object must live until then.
  // Pending waits end with an error, on which their handlers return without waiting again.
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    hangup_.cancel(ignored);
    if (watch_) watch_->close(ignored);
  });
}

void TokenReload::wait_for_signal() {
  hangup_.async_wait([this](const boost::system::error_code& error, int) {
    if (error) return;
    reload("SIGHUP");
    wait_for_signal();
  });
}

void TokenReload::wait_for_file_change() {
  watch_->async_read_some(asio::buffer(events_), [this](const boost::system::error_code& error, std::size_t received) {
    if (error) return;
    if (names_the_file(received)) reload("the file changed");
    wait_for_file_change();
  });
}

bool TokenReload::names_the_file(std::size_t received) const {
  const auto name = file_.filename().string();
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= received) {
    inotify_event event{};
    std::memcpy(&event, events_.data() + offset, sizeof event);
    if ((event.mask & IN_Q_OVERFLOW) != 0) return true;  // events were lost: look anyway
    const char* event_name = events_.data() + offset + sizeof event;
    if (event.len > 0 && name == std::string_view(event_name, ::strnlen(event_name, event.len))) return true;
    // Records lie back to back: a 16-byte header, then len bytes of name padded with nulls. With a
    // len of 16, the record after the first starts at 32.
    offset += sizeof event + event.len;
  }
  return false;
}

void TokenReload::reload(std::string_view reason) {
  auto registry = TokenRegistry::from_file(file_);
  if (!registry) {
    log_.note("token file not read again (" + std::string(reason) + "): " + registry.error() +
              "; the tokens in force stay as they were");
    return;
  }
  // Counted before the registry is moved away.
  const auto accepted = registry.value().size();
  const auto withdrawn = tokens_.replace(std::move(registry).value());
  std::size_t ended = 0;
  for (const auto& digest : withdrawn) ended += hub_.end_streams_of(digest);
  log_.note("token file read again (" + std::string(reason) + "): " + std::to_string(accepted) +
            " token(s) accepted, " + std::to_string(withdrawn.size()) + " withdrawn, " + std::to_string(ended) +
            " change stream(s) ended");
}

}  // namespace corvane::node
