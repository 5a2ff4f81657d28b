/*
 * Keeps one thread that waits for database notifications and passes other processes' changes to
 * the handlers. run alternates between listen_until_lost and a reconnect loop, until a stop is
 * requested. Both of their waits also watch wake_fd_, so the destructor can end either one. Once
 * the thread has started it alone uses connection_, and the handlers are called on it.
 */
#include "postgres_change_feed.hpp"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "postgres_record_store.hpp"

namespace corvane::node {
namespace {

std::string listen_statement() { return std::string("LISTEN ") + kChangeChannel; }

}  // namespace

PostgresChangeFeed::PostgresChangeFeed(const std::string& url, std::string origin, Handlers handlers)
    : origin_(std::move(origin)), handlers_(std::move(handlers)), connection_(url) {
  connection_.execute(listen_statement().c_str());
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw StoreError("eventfd failed");
  // Started last, because run uses the connection and wake_fd_ at once.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

PostgresChangeFeed::~PostgresChangeFeed() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  // Nothing reads the eventfd, so it stays readable and ends any later wait too. Without this
  // write, the poll without a timeout could sleep on and join would hang.
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  // The descriptor may be closed only after the join, since the thread still polls it until then.
  thread_.join();
  ::close(wake_fd_);
}

void PostgresChangeFeed::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (listen_until_lost(stop)) return;
    handlers_.note("change announcements from other node processes: the connection to the database was lost (" +
                   connection_.error_text() + "); connecting again");
    auto delay = kFeedFirstRetry;
    for (bool reported = false;;) {
      if (!wait_for_retry(stop, delay)) return;
      try {
        connection_.reconnect();
        connection_.execute(listen_statement().c_str());
        break;
      } catch (const StoreError& failure) {
        if (!reported) handlers_.note(std::string("change announcements: ") + failure.what());
        reported = true;
        // The waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, as 6400 is cut to the
        // limit.
        delay = std::min(delay * 2, kFeedLongestRetry);
      }
    }
    handlers_.note("change announcements from other node processes: listening again; telling every stream");
    // Called only after LISTEN has succeeded again, so a change is either covered by this call or
    // announced on the new connection.
    handlers_.all_may_have_changed();
  }
}

// True when stopped, false when the connection was lost.
bool PostgresChangeFeed::listen_until_lost(std::stop_token stop) {
  for (;;) {
    // Comes before the poll because libpq may already have read notifications from the socket, and
    // the poll would not wake for those.
    deliver_notifications();
    const int socket = PQsocket(connection_.get());
    if (socket < 0) return false;
    pollfd waits[2] = {{socket, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return false;
    if (stop.stop_requested()) return true;
    if ((waits[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(connection_.get()) != 1) {
      return false;
    }
    if (connection_.broken()) return false;
  }
}

void PostgresChangeFeed::deliver_notifications() {
  while (PgNotification notification{PQnotifies(connection_.get())}) {
    const auto change = parse_change_announcement(notification->extra != nullptr ? notification->extra : "");
    if (!change) {
      handlers_.note("change announcements: skipped one that is not a node's");
      continue;
    }
    if (change->origin == origin_) continue;
    handlers_.changed(RecordChange{RecordKey{change->name_space, change->record_id}, change->tag});
  }
}

// Waits `delay` unless stopped first; false when stopped.
bool PostgresChangeFeed::wait_for_retry(std::stop_token stop, std::chrono::milliseconds delay) {
  pollfd wake{wake_fd_, POLLIN, 0};
  ::poll(&wake, 1, static_cast<int>(delay.count()));
  return !stop.stop_requested();
}

}  // namespace corvane::node
