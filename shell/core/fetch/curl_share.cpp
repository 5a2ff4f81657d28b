/*
 * Sets up a libcurl share handle for TLS sessions and resolved names, guarded by one mutex per
 * kind of data. libcurl gets `this` as user data, and the static callbacks cast it back to reach
 * locks_, so the object must keep its address.
 */
#include "core/fetch/curl_share.hpp"

#include <stdexcept>

namespace corvane {

CurlSharedCaches::CurlSharedCaches() : share_(curl_share_init()) {
  if (!share_) throw std::runtime_error("cannot set up the HTTP client's shared caches");
  // The chain stops at the first option refused; the throw below then frees the handle, as share_
  // is already constructed.
  const bool ready = curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlSharedCaches::lock) == CURLSHE_OK &&
                     curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlSharedCaches::unlock) == CURLSHE_OK &&
                     curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                     curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                     curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ready) throw std::runtime_error("cannot set up the HTTP client's shared caches");
}

void CurlSharedCaches::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  auto& locks = static_cast<CurlSharedCaches*>(self)->locks_;
  // The access kind is ignored, so readers exclude each other too.
  if (data >= 0 && static_cast<std::size_t>(data) < locks.size()) locks[static_cast<std::size_t>(data)].lock();
}

void CurlSharedCaches::unlock(CURL*, curl_lock_data data, void* self) {
  auto& locks = static_cast<CurlSharedCaches*>(self)->locks_;
  if (data >= 0 && static_cast<std::size_t>(data) < locks.size()) locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace corvane
