#include "fs/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <type_traits>

#include "common/plugin_support.hpp"
#include "fs/new_file.hpp"
#include "okno/result.hpp"
#include "okno/text.hpp"

namespace okno::plugins {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string open_failure_text(const fs::path& path, std::string_view reason) {
  return "failed to open file at path: " + path.string() + " with error: " + std::string(reason);
}

std::string open_failure_text(const fs::path& path, int err) {
  return open_failure_text(path, system_error_text(err));
}

std::string read_failure_text(const fs::path& path, int err) {
  return "failed to read file as text at path: " + path.string() + " with error: " + system_error_text(err);
}

std::string write_failure_text(const fs::path& path, int err) {
  return "failed to write bytes to file at path: " + path.string() + " with error: " + system_error_text(err);
}

namespace {

// The checked name changed between the check and its use: it became a link,
// the file was removed, or a file appeared where none was. The call then
// starts over from the check, a few times, and is refused with the last
// reason after that.
struct Changed {
  std::string reason;
};
template <class T>
using Attempt = Result<T, Changed>;
constexpr int kAttempts = 8;

Changed link_swapped_in() { return {system_error_text(ELOOP)}; }

#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // search rights suffice
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
// Every open of a file: no link followed, no wait on a FIFO, no terminal taken.
constexpr int kFileFlags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

bool link_at(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder of a resolved path, opened from "/" one component at a time,
// none of them followed if it is a link.
Attempt<UniqueFd> open_folder(const fs::path& folder, const fs::path& shown) {
  UniqueFd fd(::open("/", kFolderFlags));
  if (!fd) throw Refusal{open_failure_text(shown, errno)};
  for (const auto& part : folder.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") throw Refusal{forbidden_path_text(shown)};  // a resolved path holds none
    UniqueFd next(::openat(fd.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!next) {
      const int err = errno;
      if ((err == ELOOP || err == ENOTDIR) && link_at(fd.get(), name.c_str()))
        return Failure{link_swapped_in()};
      throw Refusal{open_failure_text(shown, err)};
    }
    fd = std::move(next);
  }
  return fd;
}

// Where a judged path lives: a descriptor of its folder and its name there.
struct Place {
  UniqueFd dir;
  std::string name;
  bool names_folder = false;  // the path was written with a trailing separator
};

Attempt<Place> find_place(const fs::path& resolved, const fs::path& absolute) {
  std::string name = resolved.filename().native();
  if (name.empty()) name = ".";  // the root folder itself
  auto dir = open_folder(resolved.parent_path(), absolute);
  if (!dir.ok()) return Failure{dir.error()};
  return Place{std::move(*dir), std::move(name), !absolute.has_filename()};
}

// What the name holds now, looked at without opening it (nothing: missing).
// A FIFO or device is judged from this, before an open that could block or
// act on it.
Attempt<std::optional<struct stat>> look(const Place& at, const fs::path& absolute) {
  struct stat st;
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err != ENOENT) throw Refusal{open_failure_text(absolute, err)};
    return std::optional<struct stat>();
  }
  if (S_ISLNK(st.st_mode)) return Failure{link_swapped_in()};
  return std::optional<struct stat>(st);
}

enum class Use { Read, Write };

std::string not_regular_reason(mode_t mode) {
  if (S_ISFIFO(mode)) return "Not a regular file: a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "Not a regular file: a socket";
  if (S_ISCHR(mode)) return "Not a regular file: a character device";
  if (S_ISBLK(mode)) return "Not a regular file: a block device";
  return "Not a regular file";
}

// What may be read or written: a regular file with one link. A folder is
// refused as the system refuses it (reading: on the read, writing: on the open).
Attempt<void> check_regular_with_one_link(const struct stat& st, Use use, const fs::path& shown) {
  if (S_ISLNK(st.st_mode)) return Failure{link_swapped_in()};
  if (S_ISDIR(st.st_mode))
    throw Refusal{use == Use::Write ? open_failure_text(shown, EISDIR) : read_failure_text(shown, EISDIR)};
  if (!S_ISREG(st.st_mode)) throw Refusal{open_failure_text(shown, not_regular_reason(st.st_mode))};
  if (st.st_nlink == 0) return Failure{Changed{"The file was removed while it was being opened"}};
  if (st.st_nlink != 1)
    throw Refusal{open_failure_text(shown, "The file has " + std::to_string(st.st_nlink) +
                                               " hard links; only a file with one link is opened")};
  return {};
}

// A failed open of the name: a link that appeared there means it changed.
Changed open_failed(const Place& at, const fs::path& absolute) {
  const int err = errno;
  if (err == ELOOP && link_at(at.dir.get(), at.name.c_str())) return link_swapped_in();
  throw Refusal{open_failure_text(absolute, err)};
}

// The descriptor decides, whatever was swapped in since the look; then it
// blocks again as a file does.
Attempt<struct stat> check_opened(const UniqueFd& fd, Use use, const fs::path& absolute) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw Refusal{open_failure_text(absolute, errno)};
  if (auto checked = check_regular_with_one_link(st, use, absolute); !checked.ok())
    return Failure{checked.error()};
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    throw Refusal{open_failure_text(absolute, errno)};
  return st;
}

Attempt<UniqueFd> open_for_reading(const fs::path& resolved, const fs::path& absolute) {
  auto place = find_place(resolved, absolute);
  if (!place.ok()) return Failure{place.error()};
  auto now = look(*place, absolute);
  if (!now.ok()) return Failure{now.error()};
  if (*now) {
    if (place->names_folder && !S_ISDIR((*now)->st_mode)) throw Refusal{open_failure_text(absolute, ENOTDIR)};
    if (auto checked = check_regular_with_one_link(**now, Use::Read, absolute); !checked.ok())
      return Failure{checked.error()};
  }
  UniqueFd fd(::openat(place->dir.get(), place->name.c_str(), O_RDONLY | kFileFlags));
  if (!fd) return Failure{open_failed(*place, absolute)};
  if (auto opened = check_opened(fd, Use::Read, absolute); !opened.ok()) return Failure{opened.error()};
  return fd;
}

// Writes all of bytes to fd: 0, or the error of the write that failed
// (done: how many bytes were written before it).
int write_all(int fd, std::span<const std::uint8_t> bytes, std::size_t* done = nullptr) {
  std::size_t written = 0;
  int err = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (done != nullptr) *done = written;
  return err;
}

// Writes bytes to a new file beside the name, flushes it and puts it in
// place of old (what the name held when looked at, open as oldFd; nothing:
// it was free). Up to that rename nothing of the old file changes.
Attempt<void> write_new_file(const Place& at, const fs::path& absolute, std::span<const std::uint8_t> bytes,
                             const struct stat* old, int oldFd, const WriteOptions& options) {
  const int dir = at.dir.get();
  NewFile file(dir, old != nullptr ? 0600 : options.mode, absolute, options.unnamedNewFile);
  if (const int err = write_all(file.fd(), bytes); err != 0) throw Refusal{write_failure_text(absolute, err)};
  if (old != nullptr) take_attributes(oldFd, *old, file.fd(), absolute);
  if (::fsync(file.fd()) != 0) throw Refusal{write_failure_text(absolute, errno)};

  // A free name stays free for createNew, and for an append, whose bytes go
  // to a file that appeared meanwhile instead.
  const bool only_if_free = old == nullptr && (options.create_new || options.append);
  if (!only_if_free) {
    // A link is replaced where it points, never turned into a file.
    if (link_at(dir, at.name.c_str())) return Failure{link_swapped_in()};
    if (const int err = file.replace(at.name.c_str()); err != 0) {
      if (err == ESTALE) return Failure{Changed{"The new file was replaced while it was being written"}};
      throw Refusal{open_failure_text(absolute, err)};
    }
  } else if (const int err = file.create(at.name.c_str()); err != 0) {
    if (err == ESTALE) return Failure{Changed{"The new file was replaced while it was being written"}};
    if (err == EEXIST && !options.create_new) return Failure{Changed{system_error_text(EEXIST)}};
    throw Refusal{open_failure_text(absolute, err)};
  }
  // The new name reaches the disk with its folder. The write is done once the
  // name is replaced, so this flush is a best effort.
  if (const UniqueFd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder)
    ::fsync(folder.get());
  return {};
}

// Adds bytes at the end of the file opened as fd (st: as it was opened); a
// failure cuts it back to the size it had, when what follows that size is
// only what this call wrote: bytes another writer appended meanwhile are
// never cut.
void append_to_file(const UniqueFd& fd, const struct stat& st, const fs::path& absolute,
                    std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  if (const int err = write_all(fd.get(), bytes, &done); err != 0) {
    struct stat now;
    if (done > 0 && ::fstat(fd.get(), &now) == 0 && now.st_size == st.st_size + static_cast<off_t>(done)) {
      // Shrinking needs no room; should it fail all the same, the refusal
      // still names the write's error.
      [[maybe_unused]] const int cut = ::ftruncate(fd.get(), st.st_size);
    }
    throw Refusal{write_failure_text(absolute, err)};
  }
}

Attempt<void> write_file(const fs::path& resolved, const fs::path& absolute, const WriteOptions& options,
                         std::span<const std::uint8_t> bytes) {
  if (options.create_new && resolved != absolute) {
    // The name itself may be a link: it exists, whatever it points at.
    struct stat st;
    if (::lstat(absolute.c_str(), &st) == 0) throw Refusal{open_failure_text(absolute, EEXIST)};
  }
  auto place = find_place(resolved, absolute);
  if (!place.ok()) return Failure{place.error()};
  auto now = look(*place, absolute);
  if (!now.ok()) return Failure{now.error()};
  if (*now) {
    if (options.create_new) throw Refusal{open_failure_text(absolute, EEXIST)};
    if (place->names_folder && !S_ISDIR((*now)->st_mode)) throw Refusal{open_failure_text(absolute, ENOTDIR)};
    if (auto checked = check_regular_with_one_link(**now, Use::Write, absolute); !checked.ok())
      return Failure{checked.error()};
    // The file is opened for writing even when it is to be replaced: a file
    // that may not be written is refused as before, and the descriptor tells
    // what is there now.
    const UniqueFd fd(::openat(place->dir.get(), place->name.c_str(),
                               O_WRONLY | (options.append ? O_APPEND : 0) | kFileFlags));
    if (!fd) {
      if (errno == ENOENT) return Failure{Changed{"The file was removed while it was being opened"}};
      return Failure{open_failed(*place, absolute)};
    }
    auto opened = check_opened(fd, Use::Write, absolute);
    if (!opened.ok()) return Failure{opened.error()};
    if (!options.append) return write_new_file(*place, absolute, bytes, &*opened, fd.get(), options);
    append_to_file(fd, *opened, absolute, bytes);
    return {};
  }
  const bool create = options.create || options.create_new;
  if (place->names_folder) throw Refusal{open_failure_text(absolute, create ? EISDIR : ENOENT)};
  if (!create) throw Refusal{open_failure_text(absolute, ENOENT)};
  return write_new_file(*place, absolute, bytes, nullptr, -1, options);
}

// Judges absolute and makes an attempt on the path that was judged, again
// from the judgement while the name keeps changing under it.
template <class T, class Try>
T until_unchanged(const FsScope& scope, PluginHost& host, const CommandCall& call, const fs::path& absolute,
                  const Try& attempt) {
  std::string reason;
  for (int i = 0; i < kAttempts; ++i) {
    const std::optional<fs::path> resolved = scope.admitted(host, call, absolute);
    // A write's new file is out of reach, also through a link.
    if (!resolved || is_new_file_name(absolute.filename().native()) ||
        is_new_file_name(resolved->filename().native()))
      throw Refusal{forbidden_path_text(absolute)};
    Attempt<T> done = attempt(*resolved);
    if (done.ok()) {
      if constexpr (std::is_void_v<T>) return;
      else return std::move(*done);
    }
    reason = done.error().reason;
  }
  throw Refusal{open_failure_text(absolute, reason)};
}

}  // namespace

UniqueFd open_admitted_for_reading(const FsScope& scope, PluginHost& host, const CommandCall& call,
                                   const fs::path& absolute) {
  return until_unchanged<UniqueFd>(scope, host, call, absolute, [&](const fs::path& resolved) {
    return open_for_reading(resolved, absolute);
  });
}

void write_admitted_file(const FsScope& scope, PluginHost& host, const CommandCall& call,
                         const fs::path& absolute, const WriteOptions& options,
                         std::span<const std::uint8_t> bytes) {
  until_unchanged<void>(scope, host, call, absolute, [&](const fs::path& resolved) {
    return write_file(resolved, absolute, options, bytes);
  });
}

}  // namespace okno::plugins
