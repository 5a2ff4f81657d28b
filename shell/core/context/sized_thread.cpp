/*
 * Runs a function on a POSIX thread with a chosen stack size and waits for it to end. The job sits
 * on the caller's stack and is passed by pointer, so the join must stay ahead of the return. If a
 * setup step fails, the work has not run.
 */
#include "core/context/sized_thread.hpp"

#include <pthread.h>

namespace corvane {
namespace {

struct ThreadJob {
  const std::function<void()>* work;
  std::string name;
};

void* thread_entry(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  (*job->work)();
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Destroys the attributes on every return path below, the early ones included.
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) return false;
  ThreadJob job{&work, name};
  pthread_t thread;
  if (pthread_create(&thread, &attr, thread_entry, &job) != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  // Zero stands for a size that could not be read.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

}  // namespace corvane
