/*
 * Registers an SQLite VFS that collects consecutive small appends to a write-ahead log in memory
 * and passes them to the system VFS in larger writes. Only files opened as a log are wrapped; for
 * others the system VFS opens the file in SQLite's memory directly and its own methods serve it
 * from then on. A wrapped file's collected bytes are written out before a call that depends on the
 * file's content or size, and on closing. An error in writing them is therefore returned by that
 * later call, not by the write that supplied the bytes.
 */
#include "wal_write_gathering.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sqlite3.h>

#include "store_error.hpp"

namespace corvane::node {
namespace {

constexpr const char* kVfsName = "corvane-wal-gathering";
// Appends beyond this go to the file at once; a commit of a full batch stays below it.
constexpr std::size_t kGatheredLimit = 1024 * 1024;
// The system VFS writes at most 128 KiB less one byte per call (it expects pages).
constexpr std::size_t kLargestSystemWrite = 64 * 1024;

// The gathered bytes are one unbroken run that belongs at gathered_at in the file; while the run
// is empty, gathered_at means nothing. SQLite provides the memory, so the object is constructed in
// open_file and destroyed by hand.
struct GatheringFile {
  sqlite3_file file;     // first, as SQLite sees it
  sqlite3_file* system;  // the system VFS's file, in the same memory after this one
  std::vector<char> gathered;
  sqlite3_int64 gathered_at = 0;
};

// The size of GatheringFile rounded up to the strictest ordinary alignment, so that the system's
// file may start there. With an alignment of 16, a size of 56 gives (56 + 15) / 16 * 16 = 64,
// while 48 stays 48.
constexpr std::size_t kSystemFileOffset =
    (sizeof(GatheringFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

// make_vfs stores the system VFS in pAppData.
sqlite3_vfs* system_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
// Valid only for a file that open_file has wrapped. The cast relies on the sqlite3_file being the
// first member.
GatheringFile& gathering(sqlite3_file* file) { return *reinterpret_cast<GatheringFile*>(file); }
const sqlite3_io_methods& system_methods(GatheringFile& file) { return *file.system->pMethods; }

// Writes the run in pieces of at most 64 KiB: 150 KiB gathered at offset 4096 goes out as 64, 64
// and 22 KiB at offsets 4096, 69632 and 135168. It stops at the first error, and the buffer is
// emptied in either case. With nothing gathered it does nothing and returns SQLITE_OK.
int write_gathered(GatheringFile& file) {
  int written = SQLITE_OK;
  for (std::size_t done = 0; done < file.gathered.size() && written == SQLITE_OK; done += kLargestSystemWrite) {
    const auto piece = std::min(kLargestSystemWrite, file.gathered.size() - done);
    written = system_methods(file).xWrite(file.system, file.gathered.data() + done, static_cast<int>(piece),
                                          file.gathered_at + static_cast<sqlite3_int64>(done));
  }
  file.gathered.clear();
  return written;
}

int close_file(sqlite3_file* raw) {
  auto& file = gathering(raw);
  const int written = write_gathered(file);
  // The system's file is closed and the buffer destroyed even when the last write failed, as
  // SQLite will not use the file again. The write's error is the one reported, ahead of any from
  // closing.
  const int closed = system_methods(file).xClose(file.system);
  std::destroy_at(&file);
  return written != SQLITE_OK ? written : closed;
}

int read_file(sqlite3_file* raw, void* into, int amount, sqlite3_int64 offset) {
  auto& file = gathering(raw);
  // The range asked for may still be in memory, where the system's file would not find it.
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  return system_methods(file).xRead(file.system, into, amount, offset);
}

int write_file(sqlite3_file* raw, const void* data, int amount, sqlite3_int64 offset) {
  auto& file = gathering(raw);
  const auto size = static_cast<std::size_t>(amount);
  // A log frame arrives as a 24-byte header and then its page: with the header gathered at offset
  // 32, the page at 32 + 24 = 56 follows. A write at any other offset, such as a rewrite of an
  // earlier frame, first sends out the run.
  const bool follows = offset == file.gathered_at + static_cast<sqlite3_int64>(file.gathered.size());
  const bool alone = size > kLargestSystemWrite;
  if (!file.gathered.empty() && (alone || !follows || file.gathered.size() + size > kGatheredLimit)) {
    if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  }
  // A write over 64 KiB gains nothing from gathering and goes straight on. The run was written
  // just above, so the order of the writes is kept.
  if (alone) return system_methods(file).xWrite(file.system, data, amount, offset);
  try {
    // Only the first write of a run sets its place; moving it later would shift the bytes already
    // gathered.
    if (file.gathered.empty()) file.gathered_at = offset;
    const auto* bytes = static_cast<const char*>(data);
    file.gathered.insert(file.gathered.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    file.gathered.clear();
    return SQLITE_IOERR_NOMEM;
  }
  return SQLITE_OK;
}

int truncate_file(sqlite3_file* raw, sqlite3_int64 size) {
  auto& file = gathering(raw);
  // The run must go first: written after the cut, it could make the file longer again.
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  return system_methods(file).xTruncate(file.system, size);
}

int sync_file(sqlite3_file* raw, int flags) {
  auto& file = gathering(raw);
  // The system can sync only what it has been given, so the gathered bytes must reach it before
  // the sync is reported as done.
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  return system_methods(file).xSync(file.system, flags);
}

int file_size(sqlite3_file* raw, sqlite3_int64* size) {
  auto& file = gathering(raw);
  // Gathered bytes count towards the size, since SQLite has been told they are written.
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  return system_methods(file).xFileSize(file.system, size);
}

int lock_file(sqlite3_file* raw, int level) {
  auto& file = gathering(raw);
  // Locking does not depend on the file's bytes, so the run stays gathered.
  return system_methods(file).xLock(file.system, level);
}

int unlock_file(sqlite3_file* raw, int level) {
  auto& file = gathering(raw);
  return system_methods(file).xUnlock(file.system, level);
}

int check_reserved_lock(sqlite3_file* raw, int* reserved) {
  auto& file = gathering(raw);
  return system_methods(file).xCheckReservedLock(file.system, reserved);
}

int file_control(sqlite3_file* raw, int operation, void* argument) {
  auto& file = gathering(raw);
  // An operation may act on the file's size or content, so the system's file is brought up to date
  // first, whichever operation it is.
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  return system_methods(file).xFileControl(file.system, operation, argument);
}

int sector_size(sqlite3_file* raw) {
  auto& file = gathering(raw);
  return system_methods(file).xSectorSize(file.system);
}

int device_characteristics(sqlite3_file* raw) {
  auto& file = gathering(raw);
  return system_methods(file).xDeviceCharacteristics(file.system);
}

// A log has no shared memory or memory map of its own; these only pass on what the system's
// file would say.
int shm_map(sqlite3_file* raw, int region, int size, int extend, void volatile** memory) {
  auto& file = gathering(raw);
  return system_methods(file).xShmMap(file.system, region, size, extend, memory);
}

int shm_lock(sqlite3_file* raw, int offset, int count, int flags) {
  auto& file = gathering(raw);
  return system_methods(file).xShmLock(file.system, offset, count, flags);
}

void shm_barrier(sqlite3_file* raw) {
  auto& file = gathering(raw);
  system_methods(file).xShmBarrier(file.system);
}

int shm_unmap(sqlite3_file* raw, int delete_flag) {
  auto& file = gathering(raw);
  return system_methods(file).xShmUnmap(file.system, delete_flag);
}

// Version 2 of the methods ends with the shared memory calls. The two null entries are the
// memory-mapping calls of version 3, which SQLite does not make on a version 2 file.
constexpr sqlite3_io_methods kLogMethods = {
    2,
    close_file,
    read_file,
    write_file,
    truncate_file,
    sync_file,
    file_size,
    lock_file,
    unlock_file,
    check_reserved_lock,
    file_control,
    sector_size,
    device_characteristics,
    shm_map,
    shm_lock,
    shm_barrier,
    shm_unmap,
    nullptr,
    nullptr,
};

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* raw, int flags, int* out_flags) {
  auto* system = system_vfs(vfs);
  // Any other file takes the start of the memory for the system's own file, and no GatheringFile
  // is ever made there. Such a file must not be given to the functions above.
  if ((flags & SQLITE_OPEN_WAL) == 0) return system->xOpen(system, name, raw, flags, out_flags);
  auto* file = std::construct_at(reinterpret_cast<GatheringFile*>(raw));
  file->file.pMethods = nullptr;  // SQLite calls no method of a file that failed to open
  file->system = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(raw) + kSystemFileOffset);
  // Clears pMethods among the rest, so that after a failed open a non-null value means the system
  // did set it and the file needs closing.
  std::memset(static_cast<void*>(file->system), 0, static_cast<std::size_t>(system->szOsFile));
  const int opened = system->xOpen(system, name, file->system, flags, out_flags);
  if (opened != SQLITE_OK) {
    if (file->system->pMethods != nullptr) file->system->pMethods->xClose(file->system);
    // SQLite does not call close_file when pMethods is null, so the GatheringFile has to be
    // destroyed here.
    std::destroy_at(file);
    raw->pMethods = nullptr;
    return opened;
  }
  // Set last, once the system's file is open: from here on SQLite calls the log methods, and
  // close_file does the clean-up.
  file->file.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// The rest of the VFS is the system's, called with the system's own VFS.
int delete_file(sqlite3_vfs* vfs, const char* name, int sync_directory) {
  return system_vfs(vfs)->xDelete(system_vfs(vfs), name, sync_directory);
}
int access_file(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return system_vfs(vfs)->xAccess(system_vfs(vfs), name, flags, result);
}
int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return system_vfs(vfs)->xFullPathname(system_vfs(vfs), name, size, out);
}
void* dl_open(sqlite3_vfs* vfs, const char* name) { return system_vfs(vfs)->xDlOpen(system_vfs(vfs), name); }
void dl_error(sqlite3_vfs* vfs, int size, char* message) { system_vfs(vfs)->xDlError(system_vfs(vfs), size, message); }
using Symbol = void (*)();
Symbol dl_sym(sqlite3_vfs* vfs, void* library, const char* symbol) {
  return system_vfs(vfs)->xDlSym(system_vfs(vfs), library, symbol);
}
void dl_close(sqlite3_vfs* vfs, void* library) { system_vfs(vfs)->xDlClose(system_vfs(vfs), library); }
int randomness(sqlite3_vfs* vfs, int size, char* out) {
  return system_vfs(vfs)->xRandomness(system_vfs(vfs), size, out);
}
int sleep_for(sqlite3_vfs* vfs, int microseconds) { return system_vfs(vfs)->xSleep(system_vfs(vfs), microseconds); }
int current_time(sqlite3_vfs* vfs, double* now) { return system_vfs(vfs)->xCurrentTime(system_vfs(vfs), now); }
int last_error(sqlite3_vfs* vfs, int size, char* message) {
  return system_vfs(vfs)->xGetLastError(system_vfs(vfs), size, message);
}
int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return system_vfs(vfs)->xCurrentTimeInt64(system_vfs(vfs), now);
}

sqlite3_vfs make_vfs(sqlite3_vfs* system) {
  sqlite3_vfs vfs{};
  // Version 2 adds xCurrentTimeInt64 and leaves out the system call overrides of version 3, which
  // stay null.
  vfs.iVersion = 2;
  // SQLite allocates this many bytes for each file, enough for the wrapper and the system's file
  // behind it.
  vfs.szOsFile = static_cast<int>(kSystemFileOffset) + system->szOsFile;
  vfs.mxPathname = system->mxPathname;
  vfs.zName = kVfsName;
  vfs.pAppData = system;
  vfs.xOpen = open_file;
  vfs.xDelete = delete_file;
  vfs.xAccess = access_file;
  vfs.xFullPathname = full_pathname;
  vfs.xDlOpen = dl_open;
  vfs.xDlError = dl_error;
  vfs.xDlSym = dl_sym;
  vfs.xDlClose = dl_close;
  vfs.xRandomness = randomness;
  vfs.xSleep = sleep_for;
  vfs.xCurrentTime = current_time;
  vfs.xGetLastError = last_error;
  vfs.xCurrentTimeInt64 = current_time_int64;
  return vfs;
}

}  // namespace

const char* wal_write_gathering_vfs() {
  // SQLite keeps a pointer to the registered VFS for the life of the process.
  static sqlite3_vfs vfs = [] {
    // A null name finds the default VFS. Version 2 is required because current_time_int64 calls a
    // method that older versions lack. If this throws, the static stays uninitialised and the next
    // call tries again.
    auto* system = sqlite3_vfs_find(nullptr);
    if (system == nullptr || system->iVersion < 2) throw StoreError("SQLite has no usable system VFS");
    return make_vfs(system);
  }();
  // Registered once, on the first call. The 0 leaves the default VFS as it is, so a connection
  // gathers log writes only when it is opened with the returned name. The result is kept, so a
  // failed registration throws on every later call too.
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  if (registered != SQLITE_OK) throw StoreError("cannot register SQLite's log-gathering VFS");
  return kVfsName;
}

}  // namespace corvane::node
