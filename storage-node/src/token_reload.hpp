#pragma once
// Reads the token file again while the node runs: on SIGHUP, and when the file is written or
// renamed into place (inotify on its directory, so that an editor's or `corvane-node token`'s
// rename is seen). A file that does not parse leaves the tokens in force as they were. Change
// streams of a token that is no longer accepted are ended.

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "access_log.hpp"
#include "change_hub.hpp"
#include "live_tokens.hpp"

namespace corvane::node {

class TokenReload {
 public:
  TokenReload(boost::asio::io_context& io, std::filesystem::path file, LiveTokens& tokens, ChangeHub& hub,
              AccessLog& log);
  TokenReload(const TokenReload&) = delete;
  TokenReload& operator=(const TokenReload&) = delete;
  ~TokenReload();

  void start();
  // From any thread: no more reloads; lets the network loop end.
  void stop();

 private:
  void wait_for_signal();
  void wait_for_file_change();
  bool names_the_file(std::size_t received) const;
  void reload(std::string_view reason);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::filesystem::path file_;
  LiveTokens& tokens_;
  ChangeHub& hub_;
  AccessLog& log_;
  boost::asio::signal_set hangup_;
  std::optional<boost::asio::posix::stream_descriptor> watch_;
  alignas(8) std::array<char, 4096> events_{};
};

}  // namespace corvane::node
