#pragma once
#include <curl/curl.h>

#include <array>
#include <mutex>

#include "core/fetch/curl_handles.hpp"

namespace corvane {

// What every native fetch of one client shares, in one libcurl share handle (a transfer
// takes one): TLS sessions (a later handshake with the same node is abbreviated) and
// resolved names here, and the cookie jar adds its cookies. Connections are not shared.
// Each kind of data has its own lock, as libcurl asks whenever a share may be used from
// more than one thread.
class CurlSharedCaches {
 public:
  CurlSharedCaches();  // throws when libcurl cannot set the share up
  CurlSharedCaches(const CurlSharedCaches&) = delete;
  CurlSharedCaches& operator=(const CurlSharedCaches&) = delete;
  CURLSH* get() const { return share_.get(); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CurlSharePtr share_;
};

}  // namespace corvane
