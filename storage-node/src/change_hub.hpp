#pragma once
// Who is listening to which record. A write announces its record here; the hub tells each
// listener of that record, and counts open listeners against the limits in total and per token.
// Thread-safe; listeners are told outside the hub's lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "change_announcement.hpp"
#include "common/result.hpp"
#include "router.hpp"

namespace corvane::node {

class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  // Called on any thread; tells the client at once.
  virtual void record_changed(const SharedAnnouncement& announcement) = 0;
  virtual void hub_closing() = 0;  // end the stream: the node is stopping, or its token was withdrawn
};

using ListenerList = std::vector<std::shared_ptr<ChangeListener>>;

enum class SubscribeRefusal { total_limit, token_limit, closed };

class ChangeHub;

// Holds one listener's place in the hub; leaving the scope removes it.
class ChangeSubscription {
 public:
  ChangeSubscription(ChangeHub& hub, std::uint64_t id) : hub_(&hub), id_(id) {}
  ChangeSubscription(const ChangeSubscription&) = delete;
  ChangeSubscription& operator=(const ChangeSubscription&) = delete;
  ~ChangeSubscription();

 private:
  ChangeHub* hub_;
  std::uint64_t id_;
};

class ChangeHub {
 public:
  ChangeHub(std::size_t max_total, std::size_t max_per_token) : max_total_(max_total), max_per_token_(max_per_token) {}

  Result<std::unique_ptr<ChangeSubscription>, SubscribeRefusal> subscribe(const RecordKey& key,
                                                                          const std::string& token_digest,
                                                                          std::shared_ptr<ChangeListener> listener);
  // Tells every listener of the record on this thread; returns how many were told.
  std::size_t publish(const RecordChange& change);
  // The listeners of the record at this moment, for telling them elsewhere (see ChangeFanOut).
  std::shared_ptr<const ListenerList> listeners_of(const RecordKey& key) const;
  // Tells every open listener, whatever its record: after changes may have gone unannounced.
  std::size_t publish_all();
  // Refuses new listeners and tells every open one to end.
  void close();
  // Tells every open listener of this token to end (the token is no longer accepted); returns
  // how many were told.
  std::size_t end_streams_of(const std::string& token_digest);

  std::size_t open_count() const;

 private:
  friend class ChangeSubscription;
  void unsubscribe(std::uint64_t id);

  struct Entry {
    RecordKey key;
    std::string token_digest;
    std::shared_ptr<ChangeListener> listener;
  };
  struct KeyHash {
    std::size_t operator()(const RecordKey& key) const;
  };

  const std::size_t max_total_;
  const std::size_t max_per_token_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::unordered_map<RecordKey, std::vector<std::uint64_t>, KeyHash> by_record_;
  std::unordered_map<std::string, std::size_t> per_token_;
};

}  // namespace corvane::node
