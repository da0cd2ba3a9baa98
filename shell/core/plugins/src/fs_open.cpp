#include "fs_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "okno/text.hpp"
#include "plugin_support.hpp"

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

namespace {

// The checked name changed between the check and the open (it became a link,
// or the opened file was replaced): the attempt starts over from the check.
// A few attempts, then a refusal with reason.
struct Changed {
  std::string reason;
};
constexpr int kAttempts = 8;

#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // search rights suffice
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

bool link_at(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder of a resolved path, opened from "/" one component at a time,
// none of them followed if it is a link.
UniqueFd open_folder(const fs::path& folder, const fs::path& shown) {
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
        throw Changed{system_error_text(ELOOP)};
      throw Refusal{open_failure_text(shown, err)};
    }
    fd = std::move(next);
  }
  return fd;
}

std::string not_regular_reason(mode_t mode) {
  if (S_ISFIFO(mode)) return "Not a regular file: a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "Not a regular file: a socket";
  if (S_ISCHR(mode)) return "Not a regular file: a character device";
  if (S_ISBLK(mode)) return "Not a regular file: a block device";
  return "Not a regular file";
}

// What may be opened: a regular file with one link. A folder is refused as
// the system refuses it (reading: on the read, writing: on the open).
void check_file(const struct stat& st, const FileOpenMode& how, const fs::path& shown) {
  if (S_ISLNK(st.st_mode)) throw Changed{system_error_text(ELOOP)};
  if (S_ISDIR(st.st_mode))
    throw Refusal{how.write ? open_failure_text(shown, EISDIR) : read_failure_text(shown, EISDIR)};
  if (!S_ISREG(st.st_mode)) throw Refusal{open_failure_text(shown, not_regular_reason(st.st_mode))};
  if (st.st_nlink == 0) throw Changed{"The file was removed while it was being opened"};
  if (st.st_nlink != 1)
    throw Refusal{open_failure_text(shown, "The file has " + std::to_string(st.st_nlink) +
                                               " hard links; only a file with one link is opened")};
}

UniqueFd open_resolved(const fs::path& resolved, const fs::path& absolute, const FileOpenMode& how) {
  const bool names_folder = !absolute.has_filename();  // written with a trailing separator
  std::string name = resolved.filename().native();
  if (name.empty()) name = ".";  // the root folder itself
  const UniqueFd dir = open_folder(resolved.parent_path(), absolute);

  // A first look without opening: a FIFO or device is refused before an open
  // that could block or act on it.
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw Changed{system_error_text(ELOOP)};
    if (how.write && how.create_new) throw Refusal{open_failure_text(absolute, EEXIST)};
    if (names_folder && !S_ISDIR(st.st_mode)) throw Refusal{open_failure_text(absolute, ENOTDIR)};
    check_file(st, how, absolute);
  } else if (errno == ENOENT && names_folder) {
    throw Refusal{open_failure_text(absolute, how.write && (how.create || how.create_new) ? EISDIR : ENOENT)};
  }

  int flags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  if (how.write) {
    flags |= O_WRONLY | (how.append ? O_APPEND : 0);
    if (how.create_new) flags |= O_CREAT | O_EXCL;
    else if (how.create) flags |= O_CREAT;
  } else {
    flags |= O_RDONLY;
  }
  UniqueFd fd(::openat(dir.get(), name.c_str(), flags, how.mode));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP && link_at(dir.get(), name.c_str())) throw Changed{system_error_text(ELOOP)};
    throw Refusal{open_failure_text(absolute, err)};
  }
  // The descriptor decides: whatever was swapped in since the first look.
  if (::fstat(fd.get(), &st) != 0) throw Refusal{open_failure_text(absolute, errno)};
  check_file(st, how, absolute);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    throw Refusal{open_failure_text(absolute, errno)};
  if (how.write && !how.append && ::ftruncate(fd.get(), 0) != 0)
    throw Refusal{open_failure_text(absolute, errno)};
  return fd;
}

}  // namespace

UniqueFd open_admitted_file(const FsScope& scope, PluginHost& host, const CommandCall& call,
                            const fs::path& absolute, const FileOpenMode& how) {
  for (int attempt = 1;; ++attempt) {
    const std::optional<fs::path> admitted = scope.admitted(host, call, absolute);
    if (!admitted) throw Refusal{forbidden_path_text(absolute)};
    const fs::path& resolved = *admitted;
    if (how.write && how.create_new && resolved != absolute) {
      // The name itself may be a link: it exists, whatever it points at.
      struct stat st;
      if (::lstat(absolute.c_str(), &st) == 0) throw Refusal{open_failure_text(absolute, EEXIST)};
    }
    try {
      return open_resolved(resolved, absolute, how);
    } catch (const Changed& changed) {
      if (attempt == kAttempts) throw Refusal{open_failure_text(absolute, changed.reason)};
    }
  }
}

}  // namespace okno::plugins
