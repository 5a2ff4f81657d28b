#pragma once

#include <stdexcept>
#include <string>

namespace corvane::node {

// The store could not do what was asked: the database cannot be opened or reached, or a
// transaction failed. Its text is for the log, never for a client.
class StoreError : public std::runtime_error {
 public:
  enum class Commit { not_made, unknown };

  explicit StoreError(const std::string& what, Commit commit = Commit::not_made)
      : std::runtime_error(what), commit_(commit) {}

  // Whether a failed transaction may still have committed: the connection to a database server
  // was lost while the commit was under way. Such writes are not tried again.
  bool may_have_committed() const { return commit_ == Commit::unknown; }

 private:
  Commit commit_;
};

}  // namespace corvane::node
