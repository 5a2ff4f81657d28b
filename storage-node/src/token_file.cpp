/*
 * Changes the token file by one entry at a time. add_token and revoke_token take the same path:
 * lock the directory, read the text with its mode and owner, parse it, edit the text, parse the
 * result and rename a new file into place. The lock object must live until replace_file returns,
 * or a second command could start from text that is about to be replaced. list_tokens takes no
 * lock, since the rename shows it either the old file or the new one.
 */
#include "token_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::node {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kNewFileMode = 0600;
constexpr std::size_t kDefaultLabelDigits = 8;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (a late write error shows here).
  bool close() {
    // The number is given up before it is closed, so the destructor can't close it again after it
    // has been reused elsewhere.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads errno, so it must run before any other call that may change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

fs::path directory_of(const fs::path& file) {
  const auto parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Held for the whole read-change-write, so that two admin commands never lose each other's change.
Result<std::shared_ptr<UniqueFd>> lock_directory(const fs::path& file) {
  // The directory is locked and not the token file, because a rename puts a new inode under the
  // file's name, and a lock on the old one would no longer keep others out. flock waits until the
  // lock is free; it is released when the last shared_ptr closes the descriptor.
  const auto directory = directory_of(file);
  auto fd = std::make_shared<UniqueFd>(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*fd) return unexpected(system_error("cannot open the directory " + directory.string()));
  if (::flock(fd->get(), LOCK_EX) != 0) return unexpected(system_error("cannot lock " + directory.string()));
  return fd;
}

// The defaults describe a file that does not exist yet: no text, mode 0600 and the ids of this
// process, for which replace_file needs no fchown.
struct CurrentFile {
  std::string text;
  mode_t mode = kNewFileMode;
  uid_t owner = ::geteuid();
  gid_t group = ::getegid();
};

Result<CurrentFile> read_current(const fs::path& file, bool may_be_absent) {
  CurrentFile current;
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    if (errno == ENOENT && may_be_absent) return current;
    return unexpected(system_error("cannot read the token file " + file.string()));
  }
  // Drops the file type bits: 0100640 becomes 0640.
  current.mode = status.st_mode & 07777;
  current.owner = status.st_uid;
  current.group = status.st_gid;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file passes: inserting no characters sets the fail bit on text, not on in.
  if (!in || in.bad()) return unexpected("cannot read the token file " + file.string());
  current.text = text.str();
  return current;
}

Result<TokenRegistry> parse_for_change(const fs::path& file, const std::string& text) {
  auto registry = TokenRegistry::from_text(text);
  if (!registry) {
    return unexpected("the token file " + file.string() + " is not changed while it has a fault: " + registry.error());
  }
  return registry;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // One call may take only part of the data, so the loop goes on with the rest.
    const auto written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes a hidden file beside the token file and renames it into place, so that a reader sees the
// old file or the new one, never a mixture.
Result<bool> replace_file(const fs::path& file, const CurrentFile& current, std::string_view text) {
  const auto directory = directory_of(file);
  // For 'tokens' the pattern is '.tokens.XXXXXX', whose last six characters mkostemp overwrites in
  // place. It lies in the same directory because rename can't cross file systems.
  std::string pattern = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return unexpected(system_error("cannot create a file in " + directory.string()));
  const fs::path partial = pattern;
  const auto fail = [&](const std::string& what) {
    // Built before unlink, which could change errno.
    const auto message = system_error(what);
    ::unlink(partial.c_str());
    return unexpected(message);
  };
  if ((current.owner != ::geteuid() || current.group != ::getegid()) &&
      ::fchown(fd.get(), current.owner, current.group) != 0) {
    return fail("cannot give the new token file the owner and group of " + file.string());
  }
  // The mode comes after the owner, as a change of owner may clear the set-id bits, and both are
  // in place before any token line is written.
  if (::fchmod(fd.get(), current.mode) != 0) return fail("cannot set the mode of the new token file");
  // The data is synced before the rename, so that after a crash the name doesn't lead to content
  // that was never stored.
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || !fd.close()) {
    return fail("cannot write the new token file");
  }
  if (::rename(partial.c_str(), file.c_str()) != 0) return fail("cannot replace " + file.string());
  UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. The new file is already in place, so a failure here doesn't
  // fail the change. This descriptor has its own open, so closing it leaves the caller's lock
  // held.
  if (directory_fd) ::fsync(directory_fd.get());
  return true;
}

std::string new_random_token() {
  unsigned char bytes[kNewTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the random number generator failed");
  // 32 bytes encode to 4 * ((32 + 2) / 3) = 44 characters, the last a '=' that is dropped below,
  // leaving 43. EVP_EncodeBlock also writes a null byte after them, which lands on the string's
  // own terminator.
  std::string encoded(4 * ((sizeof bytes + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes, sizeof bytes);
  encoded.resize(static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  std::replace(encoded.begin(), encoded.end(), '+', '-');
  std::replace(encoded.begin(), encoded.end(), '/', '_');
  return encoded;
}

// Line `number` (1-based) and its line end taken out of `text`.
std::string without_line(const std::string& text, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t line = 1; line < number; ++line) start = text.find('\n', start) + 1;
  const auto end = text.find('\n', start);
  return text.substr(0, start) + (end == std::string::npos ? std::string() : text.substr(end + 1));
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[sizeof "YYYY-MM-DDTHH:MM:SSZ"];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Result<AddedToken> add_token(const fs::path& file, const std::optional<std::string>& label,
                             std::chrono::system_clock::time_point now) {
  if (label && !is_valid_label(*label)) {
    return unexpected("a label is 1 to " + std::to_string(kMaxLabelLength) + " letters, digits and . _ @ + -; '" +
                      *label + "' is not");
  }
  const auto lock = lock_directory(file);
  if (!lock) return unexpected(lock.error());
  auto current = read_current(file, true);
  if (!current) return unexpected(current.error());
  const auto registry = parse_for_change(file, current.value().text);
  if (!registry) return unexpected(registry.error());

  AddedToken added{new_random_token(), {}};
  added.entry.digest = sha256(added.token);
  added.entry.label = label ? *label : "token-" + to_hex(added.entry.digest).substr(0, kDefaultLabelDigits);
  added.entry.created = utc_timestamp(now);
  const auto& entries = registry.value().entries();
  if (std::any_of(entries.begin(), entries.end(), [&](const TokenEntry& e) { return e.label == added.entry.label; })) {
    return unexpected("the label '" + added.entry.label + "' is in use already");
  }

  std::string text = current.value().text;
  // Without this line end the new entry would be joined to the last line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += hashed_entry_line(added.entry) + "\n";
  const auto check = parse_for_change(file, text);
  if (!check) return unexpected(check.error());
  // The new entry is the last line, so back() is that entry with its real line number.
  added.entry.line = check.value().entries().back().line;
  const auto replaced = replace_file(file, current.value(), text);
  if (!replaced) return unexpected(replaced.error());
  return added;
}

Result<std::vector<TokenEntry>> list_tokens(const fs::path& file) {
  auto registry = TokenRegistry::from_file(file);
  if (!registry) return unexpected(registry.error());
  return registry.value().entries();
}

Result<TokenEntry> revoke_token(const fs::path& file, const std::string& label) {
  const auto lock = lock_directory(file);
  if (!lock) return unexpected(lock.error());
  auto current = read_current(file, false);
  if (!current) return unexpected(current.error());
  const auto registry = parse_for_change(file, current.value().text);
  if (!registry) return unexpected(registry.error());
  const auto& entries = registry.value().entries();
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const TokenEntry& e) { return e.label == label; });
  if (found == entries.end()) return unexpected("no token has the label '" + label + "'");

  // The number comes from text read under the lock, so it still points at the entry.
  const auto text = without_line(current.value().text, found->line);
  const auto check = parse_for_change(file, text);
  if (!check) return unexpected(check.error());
  const auto replaced = replace_file(file, current.value(), text);
  if (!replaced) return unexpected(replaced.error());
  return *found;
}

}  // namespace corvane::node
