/*
 * Keeps three tables in step under one mutex: subscriptions by id, the ids of each record, and a
 * count per token. Subscribing fills all three, and destroying the subscription handle undoes
 * that. Whoever tells listeners first copies their shared pointers under the lock and calls them
 * after releasing it, so a listener may drop its subscription during the call without deadlock. It
 * may also still be told shortly after its subscription is gone.
 */
#include "change_hub.hpp"

#include <algorithm>
#include <functional>

namespace corvane::node {

// The hub must outlive every subscription it hands out.
ChangeSubscription::~ChangeSubscription() { hub_->unsubscribe(id_); }

std::size_t ChangeHub::KeyHash::operator()(const RecordKey& key) const {
  const std::size_t first = std::hash<std::string>{}(key.name_space);
  return first ^ (std::hash<std::string>{}(key.record_id) + 0x9e3779b97f4a7c15ULL + (first << 6U) + (first >> 2U));
}

Result<std::unique_ptr<ChangeSubscription>, SubscribeRefusal> ChangeHub::subscribe(
    const RecordKey& key, const std::string& token_digest, std::shared_ptr<ChangeListener> listener) {
  std::lock_guard lock(mutex_);
  if (closed_) return unexpected(SubscribeRefusal::closed);
  if (entries_.size() >= max_total_) return unexpected(SubscribeRefusal::total_limit);
  auto& token_count = per_token_[token_digest];
  if (token_count >= max_per_token_) return unexpected(SubscribeRefusal::token_limit);
  // Check and count happen under one lock, so two callers cannot both take a token's last place.
  ++token_count;
  const auto id = next_id_++;
  entries_.emplace(id, Entry{key, token_digest, std::move(listener)});
  by_record_[key].push_back(id);
  return std::make_unique<ChangeSubscription>(*this, id);
}

void ChangeHub::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  const auto& entry = found->second;
  if (auto ids = by_record_.find(entry.key); ids != by_record_.end()) {
    std::erase(ids->second, id);
    if (ids->second.empty()) by_record_.erase(ids);
  }
  if (auto count = per_token_.find(entry.token_digest); count != per_token_.end() && --count->second == 0) {
    per_token_.erase(count);
  }
  // Erased last, because the entry supplies the key and the digest used above.
  entries_.erase(found);
}

std::shared_ptr<const ListenerList> ChangeHub::listeners_of(const RecordKey& key) const {
  auto listeners = std::make_shared<ListenerList>();
  std::lock_guard lock(mutex_);
  const auto ids = by_record_.find(key);
  // An unknown record gives an empty list, not null, so callers use the result unchecked.
  if (ids == by_record_.end()) return listeners;
  listeners->reserve(ids->second.size());
  for (const auto id : ids->second) listeners->push_back(entries_.at(id).listener);
  return listeners;
}

std::size_t ChangeHub::publish(const RecordChange& change) {
  const auto listeners = listeners_of(change.key);
  const auto announcement = announcement_of(change.tag);
  for (const auto& listener : *listeners) listener->record_changed(announcement);
  return listeners->size();
}

std::size_t ChangeHub::publish_all() {
  ListenerList to_tell;
  {
    std::lock_guard lock(mutex_);
    to_tell.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) to_tell.push_back(entry.listener);
  }
  // No version to name: each record's version may be another.
  const auto announcement = announcement_of("");
  for (const auto& listener : to_tell) listener->record_changed(announcement);
  return to_tell.size();
}

void ChangeHub::close() {
  std::vector<std::shared_ptr<ChangeListener>> to_tell;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the copy below: a listener is either in that copy or refused.
    closed_ = true;
    for (const auto& [id, entry] : entries_) to_tell.push_back(entry.listener);
  }
  for (const auto& listener : to_tell) listener->hub_closing();
}

std::size_t ChangeHub::end_streams_of(const std::string& token_digest) {
  std::vector<std::shared_ptr<ChangeListener>> to_tell;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      // The token table holds only counts, so finding a token's listeners means going through all
      // entries.
      if (entry.token_digest == token_digest) to_tell.push_back(entry.listener);
    }
  }
  // Telling a listener removes nothing here; its entry counts against the limits until its
  // subscription is destroyed.
  for (const auto& listener : to_tell) listener->hub_closing();
  return to_tell.size();
}

std::size_t ChangeHub::open_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace corvane::node
