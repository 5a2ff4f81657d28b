/*
 * Turns one parsed command into a call on the token file, and the outcome into text and an exit
 * status. run_token_command picks the handler, and a handler returns 1 on a failed Result before
 * it writes to out, so a script can't take an error for data. What the calls below throw, such as
 * a failure of the random number generator, ends in the same prefix and status.
 */
#include "token_command.hpp"

#include <algorithm>
#include <chrono>
#include <iomanip>

#include "token_file.hpp"

namespace corvane::node {
namespace {

constexpr std::string_view kLabelHeading = "LABEL";
constexpr std::string_view kCreatedHeading = "CREATED";

std::string shown_label(const TokenEntry& entry) {
  return entry.hashed() ? entry.label : "(plain token, line " + std::to_string(entry.line) + ")";
}

int add(const TokenCommand& command, std::ostream& out, std::ostream& err) {
  const auto added = add_token(command.tokens_file, command.label, std::chrono::system_clock::now());
  if (!added) {
    err << "corvane-node: " << added.error() << "\n";
    return 1;
  }
  // The token stands alone on out, so a script can capture it, and is flushed before the message
  // goes to err.
  out << added.value().token << std::endl;
  err << "corvane-node: added the token '" << added.value().entry.label << "' to " << command.tokens_file.string()
      << "; it is shown only this once. Running nodes accept it as soon as they have read the file.\n";
  return 0;
}

int list(const TokenCommand& command, std::ostream& out, std::ostream& err) {
  const auto entries = list_tokens(command.tokens_file);
  if (!entries) {
    err << "corvane-node: " << entries.error() << "\n";
    return 1;
  }
  std::size_t width = kLabelHeading.size();
  // Every row is measured before the heading is printed, as the heading is padded to the same
  // width.
  for (const auto& entry : entries.value()) width = std::max(width, shown_label(entry).size());
  out << std::left << std::setw(static_cast<int>(width)) << kLabelHeading << "  " << kCreatedHeading << "\n";
  for (const auto& entry : entries.value()) {
    out << std::left << std::setw(static_cast<int>(width)) << shown_label(entry) << "  "
        << (entry.hashed() ? entry.created : "-") << "\n";
  }
  out.flush();
  return 0;
}

int revoke(const TokenCommand& command, std::ostream& err) {
  const auto revoked = revoke_token(command.tokens_file, command.label.value_or(""));
  if (!revoked) {
    err << "corvane-node: " << revoked.error() << "\n";
    return 1;
  }
  err << "corvane-node: revoked the token '" << revoked.value().label << "' (created " << revoked.value().created
      << "); running nodes refuse it and end its change streams as soon as they have "
      << "read the file.\n";
  return 0;
}

}  // namespace

int run_token_command(const TokenCommand& command, std::ostream& out, std::ostream& err) {
  try {
    switch (command.action) {
      case TokenCommand::Action::add: return add(command, out, err);
      case TokenCommand::Action::list: return list(command, out, err);
      case TokenCommand::Action::revoke: return revoke(command, err);
    }
  } catch (const std::exception& failure) {
    err << "corvane-node: " << failure.what() << "\n";
  }
  // Reached after a caught exception, or with an action outside the three cases.
  return 1;
}

}  // namespace corvane::node
