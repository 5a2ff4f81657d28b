#pragma once
// A broken invariant is a finding like a crash: libFuzzer saves the input that caused it.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                        \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, (what)); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)
