#include "fs/new_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cstdio>  // renameat2

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <random>
#include <vector>

#include "common/plugin_support.hpp"
#include "okno/text.hpp"

namespace okno::plugins {

namespace fs = std::filesystem;

namespace {

// Every open of a name in the folder: no link followed, no wait on a FIFO,
// no terminal taken.
constexpr int kNameFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// An unnamed file is named by linking /proc/self/fd/N; without /proc it
// cannot be, and new files get a name from the start.
bool can_name_unnamed_files() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device;  // no getrandom(): the system's other source
      for (; got < raw.size(); ++got) raw[got] = static_cast<unsigned char>(device());
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string random_name() {
  return std::string(kNewFilePrefix) + std::to_string(::getpid()) + "-" + random_hex(16);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Waits for the lock on fd; a file system without locks leaves it unlocked
// (and sweeps there remove nothing, as they cannot lock either).
void lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// The names of fd's extended attributes, one after the other, each ending in
// NUL; nothing when they cannot be listed.
std::optional<std::vector<char>> attribute_names(int fd) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return names;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
  }
  return std::nullopt;
}

std::optional<std::vector<char>> attribute_value(int fd, const char* name) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

constexpr std::string_view kAccessAcl = "system.posix_acl_access";

// Attributes that a write clears or that describe the old content.
bool kept_out(std::string_view name) {
  return name == "security.capability" || name == "security.ima" || name == "security.evm";
}

// The old file's extended attributes on the new one. The folder's default
// ACL, which a new file inherits, gives way to the old file's (or to none).
void copy_extended_attributes(int from, int to) {
  const auto names = attribute_names(from);
  if (!names) return;
  bool acl = false;
  for (std::size_t at = 0; at < names->size();) {
    const char* name = names->data() + at;
    const std::string_view view(name);
    at += view.size() + 1;
    if (view.empty() || kept_out(view)) continue;
    acl = acl || view == kAccessAcl;
    if (const auto value = attribute_value(from, name)) {
      [[maybe_unused]] const int set = ::fsetxattr(to, name, value->data(), value->size(), 0);
    }
  }
  if (!acl) {
    [[maybe_unused]] const int removed = ::fremovexattr(to, kAccessAcl.data());
  }
}

// The process id in a new file's name; nothing when it carries none.
std::optional<pid_t> owner_of(std::string_view name) {
  if (!name.starts_with(kNewFilePrefix)) return std::nullopt;
  name.remove_prefix(kNewFilePrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == name.size())
    return std::nullopt;
  long long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool is_new_file_name(std::string_view name) {
  return name.size() >= kNewFilePrefix.size() &&
         equal_ignoring_ascii_case(name.substr(0, kNewFilePrefix.size()), kNewFilePrefix);
}

NewFile::NewFile(int dir, mode_t mode, const fs::path& shown, bool unnamed) : dir_(dir) {
  if (unnamed && can_name_unnamed_files()) {
    fd_ = UniqueFd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_) {
      lock(fd_.get());
      return;
    }
    // Without O_TMPFILE: the file system says EOPNOTSUPP, a kernel that
    // predates it EISDIR (it reads the flag as a folder opened for writing).
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      throw Refusal{open_failure_text(shown, errno)};
  }
  for (int tries = 0; tries < 16; ++tries) {
    std::string name = random_name();
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNameFlags, mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      throw Refusal{open_failure_text(shown, errno)};
    }
    fd_ = std::move(fd);
    name_ = std::move(name);
    lock(fd_.get());
    // A sweep of another process (one whose ids this one cannot see) may
    // have taken it for a leftover before the lock: then it starts over.
    if (named_here(name_.c_str())) return;
    name_.clear();
  }
  throw Refusal{open_failure_text(shown, EEXIST)};
}

NewFile::~NewFile() {
  if (!name_.empty() && named_here(name_.c_str())) ::unlinkat(dir_, name_.c_str(), 0);
}

bool NewFile::named_here(const char* name) const {
  struct stat mine, there;
  return ::fstat(fd_.get(), &mine) == 0 && ::fstatat(dir_, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(mine, there);
}

int NewFile::link_as(const char* name) const {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  return ::linkat(AT_FDCWD, self.c_str(), dir_, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int NewFile::replace(const char* name) {
  if (name_.empty()) {
    // A name of its own just before the rename: renameat takes names only.
    int err = EEXIST;
    for (int tries = 0; tries < 16 && err == EEXIST; ++tries) {
      std::string temporary = random_name();
      err = link_as(temporary.c_str());
      if (err == 0) name_ = std::move(temporary);
    }
    if (err != 0) return err;
  }
  if (!named_here(name_.c_str())) return ESTALE;
  if (::renameat(dir_, name_.c_str(), dir_, name) != 0) return errno;
  name_.clear();
  return 0;
}

int NewFile::create(const char* name) {
  if (name_.empty()) return link_as(name);  // a link never replaces a name
  if (!named_here(name_.c_str())) return ESTALE;
  int placed = ::renameat2(dir_, name_.c_str(), dir_, name, RENAME_NOREPLACE);
  if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: a second link takes the name only if free.
    placed = ::linkat(dir_, name_.c_str(), dir_, name, 0);
    if (placed == 0) ::unlinkat(dir_, name_.c_str(), 0);
  }
  if (placed != 0) return errno;
  name_.clear();
  return 0;
}

void take_attributes(int from, const struct stat& old, int to, const fs::path& shown) {
  // The owner first: a change of owner clears what the mode then sets again.
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    [[maybe_unused]] const int given = ::fchown(to, old.st_uid, old.st_gid);
  }
  copy_extended_attributes(from, to);
  // After the ACL, whose mask the mode's group bits then set as they were.
  mode_t mode = old.st_mode & 07777 & ~S_ISUID;
  if ((mode & S_IXGRP) != 0) mode &= ~S_ISGID;  // without it, set-group-ID marks locking, kept
  if (::fchmod(to, mode) != 0) throw Refusal{open_failure_text(shown, errno)};
}

void remove_new_file_leftovers(const fs::path& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const int listed = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const char* name = entry->d_name;
    const auto owner = owner_of(name);
    if (!owner || *owner == ::getpid() || process_runs(*owner)) continue;
    // Looked at before it is opened: nothing but a regular file is touched.
    struct stat seen;
    if (::fstatat(dir.get(), name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) continue;
    // For writing where it may be: a lock over NFS is taken only so.
    UniqueFd file(::openat(dir.get(), name, O_WRONLY | kNameFlags));
    if (!file) file = UniqueFd(::openat(dir.get(), name, O_RDONLY | kNameFlags));
    struct stat opened, now;
    if (!file || ::fstat(file.get(), &opened) != 0 || !same_file(seen, opened)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer still holds it
    if (::fstatat(dir.get(), name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, now))
      ::unlinkat(dir.get(), name, 0);
  }
  ::closedir(entries);
}

}  // namespace okno::plugins
