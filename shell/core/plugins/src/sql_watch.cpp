/*
 * Wraps SQLite's default VFS so that each file opened as a main database gets a Witness, shared by
 * device and inode across connections. The Witness records a hash of each page as this process
 * last read or wrote it, the file's size and times, and the log generations (salts) seen. x_open
 * attaches the Witness, and x_write and x_truncate update it under its mutex. check_file rereads
 * the file when its times change and explains differing pages by frames of a known log.
 * Unexplained differences with no other process holding a lock freeze the Witness until
 * discard_log empties the log.
 */
#include "sql_watch.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "okno/mutex.hpp"

namespace okno::plugins {

namespace {

// Page hashes; the two lowest values are markers, never hashes.
constexpr std::uint64_t kAnyContent = 0;  // written here in pieces: whatever it holds is ours
constexpr std::uint64_t kZeroPage = 1;    // all zero bytes (a file grown by a size hint)

std::uint64_t page_hash(const unsigned char* p, std::size_t n) {
  // A page counts as zero when its first byte is zero and every byte equals the one after it (p
  // compared with p+1 over n-1 bytes); empty input is treated the same way.
  if (n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0)) return kZeroPage;
  const std::uint64_t h =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), n));
  // Hashes that land on the two marker values are moved to 2, so real page content is never
  // mistaken for kAnyContent or kZeroPage.
  return h <= kZeroPage ? 2 : h;
}

std::uint32_t be32(const unsigned char* p) {
  // Big-endian read of four bytes, the byte order of every field taken from the database and log
  // headers below.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Size plus modification and change times to the nanosecond; check_file treats an equal triple as
// an unchanged file and skips rereading it. A size of -1 marks times never taken.
struct FileTimes {
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileTimes& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileTimes times_of(const struct stat& st) { return FileTimes{st.st_size, st.st_mtim, st.st_ctim}; }

using Salts = std::pair<std::uint32_t, std::uint32_t>;

// The file's pages as read now.
struct Pages {
  // Bytes per page as read from the database header; hashes holds one entry per page in file
  // order, with kAnyContent for a trailing partial page.
  std::size_t page_size = 0;
  std::vector<std::uint64_t> hashes;
};

// What this process knows of one database file (one device and inode).
struct Witness {
  Witness(std::string p, dev_t d, ino_t i) : path(std::move(p)), dev(d), ino(i) {}
  // The path as opened and the device and inode it named then; check_file compares them with a
  // fresh stat to tell an overwrite in place from a file replaced at the path.
  const std::string path;
  const dev_t dev;
  const ino_t ino;
  // Guards every field below; x_write and x_truncate hold it across the real call, so a write and
  // its record are never seen apart.
  Mutex mu;
  // Set by take once pages, times and page_size come from a full read; until then wrote and
  // truncated record nothing.
  bool known OKNO_GUARDED_BY(mu) = false;
  // Found overwritten; until its log is emptied, connections of this
  // process still open on it hold pages of the old content, and none of
  // them may be checkpointed into the new one.
  bool frozen OKNO_GUARDED_BY(mu) = false;
  FileTimes times OKNO_GUARDED_BY(mu);
  std::size_t page_size OKNO_GUARDED_BY(mu) = 0;
  // One hash per page index; it may be longer or shorter than the file until the next take.
  std::vector<std::uint64_t> pages OKNO_GUARDED_BY(mu);
  std::vector<Salts> salts OKNO_GUARDED_BY(mu);  // log generations written or seen here

  // A pair already present is ignored; past 16 entries the oldest is dropped, so a generation seen
  // long ago stops counting as known.
  void note_salts(Salts s) OKNO_REQUIRES(mu) {
    if (std::find(salts.begin(), salts.end(), s) != salts.end()) return;
    salts.push_back(s);
    if (salts.size() > 16) salts.erase(salts.begin());
  }
  // Grows the list with kZeroPage for any gap, as a file written past its end reads zeros in the
  // skipped pages.
  void set_page(std::size_t index, std::uint64_t hash) OKNO_REQUIRES(mu) {
    if (index >= pages.size()) pages.resize(index + 1, kZeroPage);
    pages[index] = hash;
  }
  // A write of this process to the database file.
  void wrote(sqlite3_int64 offset, const void* data, int amount) OKNO_REQUIRES(mu) {
    // Nothing is recorded before the first full read, since page_size is then 0 and is used as a
    // divisor below.
    if (!known || amount <= 0 || offset < 0) return;
    const auto ps = static_cast<sqlite3_int64>(page_size);
    const auto first = static_cast<std::size_t>(offset / ps);
    const auto last = static_cast<std::size_t>((offset + amount - 1) / ps);
    // Example with page_size 4096: offset 8192, amount 4096 gives first = last = 2, hashed from
    // data; offset 100, amount 50 sets page 0 to kAnyContent, as only part of it is known.
    const bool whole_pages = offset % ps == 0 && amount % ps == 0;
    for (std::size_t i = first; i <= last; ++i) {
      set_page(i, whole_pages ? page_hash(static_cast<const unsigned char*>(data) + (i - first) * page_size,
                                          page_size)
                              : kAnyContent);
    }
  }
  void truncated(sqlite3_int64 size) OKNO_REQUIRES(mu) {
    if (!known) return;
    const auto ps = static_cast<sqlite3_int64>(page_size);
    // Rounds up: size 5000 with pages of 4096 keeps 2 entries; growing pads with kZeroPage.
    pages.resize(static_cast<std::size_t>((size + ps - 1) / ps), kZeroPage);
    // A partial last page (5000 % 4096 is not 0) is not known in full, so it is marked to match
    // any content.
    if (size % ps != 0 && !pages.empty()) pages.back() = kAnyContent;
  }
  // Replaces the record with a fresh read; the log's salts, when given, are added to the known
  // generations rather than replacing them.
  void take(const FileTimes& t, Pages p, std::optional<Salts> log) OKNO_REQUIRES(mu) {
    known = true;
    times = t;
    page_size = p.page_size;
    pages = std::move(p.hashes);
    if (log) note_salts(*log);
  }
};

// Witnesses by device and inode. Weak pointers let a Witness end with its last open handle;
// expired entries are swept on each lookup.
Mutex g_witnesses_mu;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Witness>> g_witnesses OKNO_GUARDED_BY(g_witnesses_mu);

// Looks the path up by its current device and inode, so two paths to one file share a Witness.
// Null when stat fails, or when none exists and create is false.
std::shared_ptr<Witness> witness_for(const std::string& path, bool create) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  MutexLock lock(g_witnesses_mu);
  std::erase_if(g_witnesses, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = g_witnesses[{st.st_dev, st.st_ino}];
  auto witness = slot.lock();
  if (!witness && create) {
    witness = std::make_shared<Witness>(path, st.st_dev, st.st_ino);
    slot = witness;
  }
  return witness;
}

// ---- The VFS: the default one, with writes to database and log files seen.

enum class Kind { kOther, kDatabase, kLog };

// Laid over the buffer SQLite allocates for each file (szOsFile); the default VFS's own file
// object sits right after it in that buffer.
struct WatchedFile {
  sqlite3_file base;  // first: what SQLite holds
  sqlite3_file* real = nullptr;
  std::shared_ptr<Witness> witness;
  Kind kind = Kind::kOther;
};

// Set once by register_vfs; every forwarded call below goes through it.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods[3]{};  // io methods versions 1 to 3

// Meaningful only for files opened by x_open, as it reinterprets the buffer; is_watched checks
// that through pMethods.
WatchedFile* watched(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return watched(f)->real; }
const sqlite3_io_methods* real_io(sqlite3_file* f) { return real(f)->pMethods; }

// A file opened through this VFS carries one of the three methods tables set by x_open.
bool is_watched(const sqlite3_file* f) {
  return f != nullptr &&
         (f->pMethods == &g_methods[0] || f->pMethods == &g_methods[1] || f->pMethods == &g_methods[2]);
}

// The real file is closed first, then the WatchedFile built by placement new is destroyed in
// place, dropping its share of the Witness.
int x_close(sqlite3_file* f) {
  auto* w = watched(f);
  const int rc = real_io(f)->xClose(w->real);
  w->~WatchedFile();
  return rc;
}
int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return real_io(f)->xRead(real(f), buf, amount, offset);
}
int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  auto* w = watched(f);
  // Of the log, only a write covering its 32-byte header is looked at; the salts sit at offsets 16
  // and 20 of it.
  const bool log_header = w->kind == Kind::kLog && offset == 0 && amount >= 32;
  // Other files, and database files with no Witness, pass straight through without taking the
  // lock.
  if (!w->witness || (w->kind != Kind::kDatabase && !log_header))
    return real_io(f)->xWrite(w->real, buf, amount, offset);
  Witness& witness = *w->witness;
  MutexLock lock(witness.mu);
  // A frozen file refuses database writes, so no connection holding old pages can checkpoint them
  // into the new content; log writes still go through.
  if (w->kind == Kind::kDatabase && witness.frozen) return SQLITE_IOERR_WRITE;
  const int rc = real_io(f)->xWrite(w->real, buf, amount, offset);
  // Only a successful write is recorded; a failed one leaves the record as it was.
  if (rc == SQLITE_OK) {
    const auto* p = static_cast<const unsigned char*>(buf);
    if (w->kind == Kind::kDatabase) {
      witness.wrote(offset, buf, amount);
    } else {
      witness.note_salts({be32(p + 16), be32(p + 20)});
    }
  }
  return rc;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* w = watched(f);
  if (!w->witness || w->kind != Kind::kDatabase) return real_io(f)->xTruncate(w->real, size);
  MutexLock lock(w->witness->mu);
  // Truncation is refused on a frozen file for the same reason as writes, and recorded only on
  // success.
  if (w->witness->frozen) return SQLITE_IOERR_TRUNCATE;
  const int rc = real_io(f)->xTruncate(w->real, size);
  if (rc == SQLITE_OK) w->witness->truncated(size);
  return rc;
}
// The remaining methods forward unchanged to the real file.
int x_sync(sqlite3_file* f, int flags) { return real_io(f)->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_io(f)->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_io(f)->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_io(f)->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) { return real_io(f)->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_io(f)->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real_io(f)->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_io(f)->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_io(f)->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_io(f)->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_io(f)->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real_io(f)->xShmUnmap(real(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real_io(f)->xFetch(real(f), offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real_io(f)->xUnfetch(real(f), offset, p);
}

// Builds the WatchedFile in SQLite's buffer, then opens the default VFS's file in the space right
// behind it.
int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* w = new (file) WatchedFile{};
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(WatchedFile));
  // Cleared so the check below can tell whether the real xOpen left a file that needs closing.
  w->real->pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, w->real, flags, out_flags);
  // With no real file the outer pMethods is nulled as well, so SQLite will not call x_close on it;
  // SQLITE_OK without a file still becomes SQLITE_CANTOPEN.
  if (w->real->pMethods == nullptr) {
    w->~WatchedFile();
    file->pMethods = nullptr;
    return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  }
  if (rc == SQLITE_OK && name != nullptr) {
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
      w->kind = Kind::kDatabase;
      // Main databases create their Witness; a log only joins one that exists.
      w->witness = witness_for(name, true);
    } else if ((flags & SQLITE_OPEN_WAL) != 0) {
      std::string database(name);
      // Example: a log named /data/a.db-wal maps to /data/a.db; a name of 4 characters or less, or
      // not ending in -wal, stays unwatched.
      if (database.size() > 4 && database.ends_with("-wal")) {
        database.resize(database.size() - 4);
        w->kind = Kind::kLog;
        w->witness = witness_for(database, false);
      }
    }
  }
  // The table chosen matches the real file's version clamped to 1..3, so SQLite is never offered
  // entries the real file lacks.
  const int version = std::clamp(w->real->pMethods->iVersion, 1, 3);
  file->pMethods = &g_methods[version - 1];
  return rc;
}

// Everything else goes to the default VFS as it is.
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void v_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}
void v_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int v_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int v_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int v_get_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }
int v_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_real->xSetSystemCall(g_real, name, p);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xGetSystemCall(g_real, name);
}
const char* v_next_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xNextSystemCall(g_real, name);
}

constexpr const char* kVfsName = "okno-watch";

// Fills the three methods tables and the VFS from the default VFS and registers it without making
// it the default. A default VFS below version 2 is refused; the wrapper claims at most version 3.
bool register_vfs() {
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr || g_real->iVersion < 2) return false;
  for (int v = 1; v <= 3; ++v) {
    sqlite3_io_methods& m = g_methods[v - 1];
    m.iVersion = v;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (v >= 2) {
      m.xShmMap = x_shm_map;
      m.xShmLock = x_shm_lock;
      m.xShmBarrier = x_shm_barrier;
      m.xShmUnmap = x_shm_unmap;
    }
    if (v >= 3) {
      m.xFetch = x_fetch;
      m.xUnfetch = x_unfetch;
    }
  }
  g_vfs.iVersion = std::min(g_real->iVersion, 3);
  // Room for the WatchedFile followed by the real file, as x_open lays them out.
  g_vfs.szOsFile = static_cast<int>(sizeof(WatchedFile)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = kVfsName;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = v_delete;
  g_vfs.xAccess = v_access;
  g_vfs.xFullPathname = v_full_pathname;
  // Optional entries stay null where the default VFS has none.
  g_vfs.xDlOpen = g_real->xDlOpen ? v_dl_open : nullptr;
  g_vfs.xDlError = g_real->xDlError ? v_dl_error : nullptr;
  g_vfs.xDlSym = g_real->xDlSym ? v_dl_sym : nullptr;
  g_vfs.xDlClose = g_real->xDlClose ? v_dl_close : nullptr;
  g_vfs.xRandomness = v_randomness;
  g_vfs.xSleep = v_sleep;
  g_vfs.xCurrentTime = v_current_time;
  g_vfs.xGetLastError = v_get_last_error;
  g_vfs.xCurrentTimeInt64 = v_current_time_int64;
  if (g_vfs.iVersion >= 3) {
    g_vfs.xSetSystemCall = v_set_system_call;
    g_vfs.xGetSystemCall = v_get_system_call;
    g_vfs.xNextSystemCall = v_next_system_call;
  }
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

// ---- Reading the files.

// Every page of the database file, through the connection's own handle
// (opening the file again and closing it would drop the process's locks).
std::optional<Pages> read_pages(sqlite3_file* f) {
  sqlite3_int64 size = 0;
  if (f->pMethods->xFileSize(f, &size) != SQLITE_OK) return std::nullopt;
  Pages out;
  unsigned char header[100];
  // A file too short to hold a header gets page size 4096 and at most one page of unknown content.
  if (size < 100) {
    out.page_size = 4096;
    if (size > 0) out.hashes.push_back(kAnyContent);
    return out;
  }
  if (f->pMethods->xRead(f, header, 100, 0) != SQLITE_OK) return std::nullopt;
  // Page size is the big-endian 16-bit field at header offset 16, where 1 stands for 65536; for
  // example bytes 0x10 0x00 give 4096. Values below 512 or not a power of two fall back to 4096.
  const unsigned ps = (unsigned{header[16]} << 8) | header[17];
  out.page_size = ps == 1 ? 65536 : ps;
  if (out.page_size < 512 || (out.page_size & (out.page_size - 1)) != 0) out.page_size = 4096;
  std::vector<unsigned char> page(out.page_size);
  for (sqlite3_int64 offset = 0; offset < size; offset += static_cast<sqlite3_int64>(out.page_size)) {
    const int n =
        static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(out.page_size), size - offset));
    const int rc = f->pMethods->xRead(f, page.data(), n, offset);
    // A short read is accepted; a last page shorter than page_size is recorded as kAnyContent.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return std::nullopt;
    out.hashes.push_back(n == static_cast<int>(out.page_size) ? page_hash(page.data(), page.size())
                                                              : kAnyContent);
  }
  return out;
}

// Owns a descriptor and closes it on destruction; a negative value is never closed, and copying is
// disabled so it is closed at most once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Loops over pread until n bytes are read; false on an error or on end of file (pread returning
// 0), with buf then partly filled.
bool read_at(int fd, unsigned char* buf, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, offset);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// The log's generation, and the hashes of the frames of the wanted pages
// (0-based) that belong to it. SQLite takes no lock on the log file itself,
// so reading it by name is safe.
struct Log {
  // Absent when the log is missing, unreadable or lacks a valid magic value.
  std::optional<Salts> salts;
  // A page can have several frames in one log, hence a multimap from page index to frame hash.
  std::unordered_multimap<std::size_t, std::uint64_t> frames;
};

Log read_log(const std::string& path, std::size_t page_size, const std::vector<std::size_t>& wanted) {
  Log log;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return log;
  unsigned char header[32];
  if (!read_at(fd.get(), header, sizeof header, 0)) return log;
  const std::uint32_t magic = be32(header);
  // Only these two header values mark a log; anything else yields an empty Log.
  if (magic != 0x377f0682 && magic != 0x377f0683) return log;
  log.salts = Salts{be32(header + 16), be32(header + 20)};
  // Salts are returned even when no frames are looked for; check_file calls with page size 0 and
  // no pages just to learn them.
  if (be32(header + 8) != page_size || wanted.empty()) return log;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return log;
  std::vector<unsigned char> frame(24 + page_size);
  // Each frame is a 24-byte header plus one page, starting right after the 32-byte log header; a
  // trailing partial frame is not read.
  for (off_t offset = 32; offset + static_cast<off_t>(frame.size()) <= st.st_size;
       offset += static_cast<off_t>(frame.size())) {
    unsigned char fh[24];
    if (!read_at(fd.get(), fh, sizeof fh, offset)) break;
    // Frames with other salts belong to an earlier generation and cannot explain the current file.
    if (be32(fh + 8) != log.salts->first || be32(fh + 12) != log.salts->second) continue;
    const std::uint32_t pgno = be32(fh);
    // wanted must be sorted for the binary search; log page numbers are 1-based, and 0 is skipped.
    if (pgno == 0 || !std::binary_search(wanted.begin(), wanted.end(), std::size_t{pgno} - 1)) continue;
    if (!read_at(fd.get(), frame.data(), page_size, offset + 24)) break;
    log.frames.emplace(std::size_t{pgno} - 1, page_hash(frame.data(), page_size));
  }
  return log;
}

// Processes holding a lock on the file (device, inode), from /proc/locks; a
// pid of -1 is an open-file-description lock, owner unknown. Nothing when the
// file does not exist; nullopt when the table cannot be read.
std::optional<std::vector<long>> lock_holders(const std::string& path) {
  struct stat st {};
  // A missing file has no holders: an empty list rather than nullopt.
  if (::stat(path.c_str(), &st) != 0) return std::vector<long>{};
  std::ifstream in("/proc/locks");
  if (!in) return std::nullopt;
  std::vector<long> pids;
  std::string line;
  while (std::getline(in, line)) {
    char type[16], mode[16], access[16];
    long pid = 0;
    unsigned major_no = 0, minor_no = 0;
    unsigned long inode = 0;
    // Each line starts with an index and a colon; a waiting lock carries "->" before its type,
    // which is skipped so both forms parse alike.
    const char* p = std::strchr(line.c_str(), ':');
    if (p == nullptr) continue;
    ++p;
    while (*p == ' ') ++p;
    if (std::strncmp(p, "->", 2) == 0) p += 2;
    // Type, mode, access, pid, then major:minor in hex and the inode in decimal; a line that does
    // not yield all seven is skipped.
    if (std::sscanf(p, "%15s %15s %15s %ld %x:%x:%lu", type, mode, access, &pid, &major_no, &minor_no,
                    &inode) != 7)
      continue;
    // Matched by device numbers and inode, so a lock taken through another path to the same file
    // counts.
    if (inode == st.st_ino && major_no == major(st.st_dev) && minor_no == minor(st.st_dev))
      pids.push_back(pid);
  }
  return pids;
}

// Whether a process other than this one holds a lock on the database or its
// log index (every open SQLite connection in write-ahead-log mode does).
bool shared_with_others(const std::string& path) {
  const long self = ::getpid();
  // Both the database and its -shm index are checked.
  for (const std::string& file : {path, path + "-shm"}) {
    auto holders = lock_holders(file);
    // An unreadable lock table counts as shared, so a file is not taken away from a program that
    // may be using it.
    if (!holders) return true;
    for (long pid : *holders)
      if (pid != self) return true;
  }
  return false;
}

bool stat_times(const std::string& path, FileTimes& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = times_of(st);
  return true;
}

bool empty_log(const std::string& filename) {
  // A copy still running is let finish (for up to 2 s).
  FileTimes before;
  if (!stat_times(filename, before)) return false;
  // Polls every 50 ms, at most 40 times, until size and times stay the same over one interval; a
  // copy still writing restarts the wait at each change.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FileTimes after;
    if (!stat_times(filename, after)) return false;
    if (after == before) break;
    before = after;
  }
  for (const std::string& file : {filename, filename + "-shm"}) {
    auto holders = lock_holders(file);
    // Any holder at all, this process included, or an unreadable table, keeps the log.
    if (!holders || !holders->empty()) return false;
  }
  // An empty log and an empty index: the next connection rebuilds the index
  // from the log, which has no frame.
  for (const std::string& file : {filename + "-wal", filename + "-shm"}) {
    // A missing file counts as already empty; the log is truncated before the index.
    if (::truncate(file.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  return true;
}

}  // namespace

// Registration runs once, on first call, as a function-local static; if it fails, every call
// returns null.
const char* watching_vfs() {
  static const bool registered = register_vfs();
  return registered ? kVfsName : nullptr;
}

FileCheck check_file(sqlite3* db) {
  sqlite3_file* f = nullptr;
  // Handles not opened through this VFS, or whose file has no Witness, are reported intact.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !is_watched(f))
    return FileCheck::kIntact;
  auto* w = watched(f);
  if (!w->witness) return FileCheck::kIntact;
  Witness& witness = *w->witness;
  struct stat st {};
  // When the path no longer names the same device and inode, the file was replaced rather than
  // overwritten in place, and is reported intact.
  if (::stat(witness.path.c_str(), &st) != 0 || st.st_dev != witness.dev || st.st_ino != witness.ino)
    return FileCheck::kIntact;
  const FileTimes now = times_of(st);
  MutexLock lock(witness.mu);
  // Every connection still open on the old content is sent back.
  if (witness.frozen) return FileCheck::kOverwritten;
  // Unchanged size and times skip the reread.
  if (witness.known && now == witness.times) return FileCheck::kIntact;
  // Read through the connection's real handle rather than by path, so this process's locks are
  // kept.
  auto pages = read_pages(w->real);
  if (!pages) return FileCheck::kIntact;
  const std::string log_path = witness.path + "-wal";
  // A new page size comes from a VACUUM of this process (its writes then
  // left pages of unknown content) or from another file.
  const bool resized = pages->page_size != witness.page_size;
  // On a first look, or a new page size after this process left pages of unknown content, the
  // fresh read simply becomes the baseline.
  if (!witness.known || (resized && std::find(witness.pages.begin(), witness.pages.end(), kAnyContent) !=
                                        witness.pages.end())) {
    witness.take(now, std::move(*pages), read_log(log_path, 0, {}).salts);
    return FileCheck::kIntact;
  }
  // Pages that differ from what this process last saw or wrote.
  std::vector<std::size_t> foreign;
  for (std::size_t i = 0; i < pages->hashes.size(); ++i) {
    // With a new page size the old hashes are not comparable, so each page is compared with an
    // all-ones value instead; pages beyond the record compare with kZeroPage, as a grown file
    // reads.
    const std::uint64_t was = resized                    ? ~std::uint64_t{0}
                              : i < witness.pages.size() ? witness.pages[i]
                                                         : kZeroPage;
    // kAnyContent in the record matches whatever the page holds now.
    if (was != kAnyContent && was != pages->hashes[i]) foreign.push_back(i);
  }
  std::optional<Salts> log_salts;
  if (!foreign.empty()) {
    Log log = read_log(log_path, pages->page_size, foreign);
    log_salts = log.salts;
    // A missing log counts as known: no frames are removed, so foreign pages stay unexplained.
    const bool known_log = !log.salts || std::find(witness.salts.begin(), witness.salts.end(), *log.salts) !=
                                             witness.salts.end();
    if (!known_log) {
      // Another program started the log afresh: the frames its checkpoint
      // copied may be gone, so nothing can be told.
      foreign.clear();
    } else {
      // A foreign page is explained when a frame for it in the current log has exactly its hash,
      // as a checkpoint copying that frame would leave it.
      std::erase_if(foreign, [&](std::size_t i) {
        auto [from, to] = log.frames.equal_range(i);
        return std::any_of(from, to, [&](const auto& f) { return f.second == pages->hashes[i]; });
      });
    }
  }
  // Intact when every difference is explained or another process holds a lock; either way the
  // fresh read becomes the baseline.
  if (foreign.empty() || shared_with_others(witness.path)) {
    witness.take(now, std::move(*pages), log_salts);
    return FileCheck::kIntact;
  }
  // Otherwise the record is dropped and the file frozen: every connection on it now gets
  // kOverwritten and its writes fail until discard_log.
  witness.known = false;
  witness.frozen = true;
  return FileCheck::kOverwritten;
}

void keep_log_out_of_file(sqlite3* db) {
  // A null handle is ignored.
  if (db != nullptr) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool discard_log(const std::string& filename, bool last_try) {
  auto witness = witness_for(filename, false);
  const bool emptied = empty_log(filename);
  // Unfrozen once the log is emptied, or on the last try regardless; only an emptied log also
  // clears the record and known salts, so the next check_file starts from a fresh read.
  if (witness && (emptied || last_try)) {
    MutexLock lock(witness->mu);
    witness->frozen = false;
    if (emptied) {
      witness->known = false;
      witness->salts.clear();
    }
  }
  return emptied;
}

}  // namespace okno::plugins
