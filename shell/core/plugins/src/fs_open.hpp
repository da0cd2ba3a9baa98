#pragma once
// Opening the file of an fs command: only where the path scope judged it, and
// only a regular file with one link. No step can block on a FIFO or device.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "fs_scope.hpp"
#include "okno/ipc.hpp"

namespace okno::plugins {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct FileOpenMode {
  bool write = false;
  bool append = false;      // write: add at the end instead of emptying the file
  bool create = true;       // write: create a missing file
  bool create_new = false;  // write: the name must not exist yet
  mode_t mode = 0666;       // write: permissions of a created file (before the umask)
};

// Checks absolute against the call's path scope (scope), then opens it relative to a
// descriptor of the folder that was judged (walked from "/" without following
// links) and with O_NOFOLLOW on the name: a link swapped in after the check is
// never followed. A link given as the name is judged and opened at its
// resolved target. Non-regular files are refused before any open that could
// block, and the opened descriptor must be a regular file with exactly one
// link (a hard link can alias a file outside the scope). A write empties the
// file only after these checks. Throws Refusal naming absolute.
UniqueFd open_admitted_file(const FsScope& scope, PluginHost& host, const CommandCall& call,
                            const std::filesystem::path& absolute, const FileOpenMode& how);

// "failed to open file at path: {path} with error: {reason}"
std::string open_failure_text(const std::filesystem::path& path, int err);
std::string open_failure_text(const std::filesystem::path& path, std::string_view reason);
// "failed to read file as text at path: {path} with error: {system error text}"
std::string read_failure_text(const std::filesystem::path& path, int err);

}  // namespace okno::plugins
