// In-process libargon2: the reference of the page's Argon2id. Reads one line per derivation
// from standard input, runs argon2_hash with the page's parameters on the password and salt
// given as arguments, and answers each line with "<milliseconds> <hex output>", so that a
// benchmark can interleave it with other implementations without timing process start.
//
//   bench_libargon2_timer PASSWORD SALT
#include <argon2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKiB = 32768;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kOutputBytes = 64;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_libargon2_timer PASSWORD SALT\n";
    return 2;
  }
  const std::string password = argv[1];
  const std::string salt = argv[2];
  std::array<unsigned char, kOutputBytes> output{};
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto start = std::chrono::steady_clock::now();
    const int code = argon2_hash(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                 salt.size(), output.data(), output.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    if (code != ARGON2_OK) {
      std::cerr << "argon2_hash: " << argon2_error_message(code) << "\n";
      return 1;
    }
    std::printf("%.3f ", elapsed.count());
    for (const unsigned char byte : output) std::printf("%02x", byte);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
