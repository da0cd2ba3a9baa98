#pragma once
// The file of an fs command, read or written only where the path scope judged
// it and only as a regular file with one link. No step can block on a FIFO or
// device, and a failed write leaves the old content whole.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "fs/scope.hpp"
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

// How a file is written: the write options of write_text_file.
struct WriteOptions {
  bool append = false;      // add at the end instead of replacing the content
  bool create = true;       // create a missing file
  bool create_new = false;  // the name must not exist yet
  mode_t mode = 0666;       // permissions of a created file (before the umask)
  // false: the new file has a name from the start, as where the file system
  // has no unnamed files (O_TMPFILE). Not a page's option.
  bool unnamedNewFile = true;
};

// Both check absolute against the call's path scope, then reach the file
// relative to a descriptor of the folder that was judged (walked from "/"
// without following links) and never follow a link at its name: a link
// swapped in after the check is never followed, and a name that changed under
// the call makes it start over from the check (a few times). A link given as
// the name is judged, read and written at its resolved target; the link
// stays. A FIFO, device or socket is refused before anything could block on
// it, and so is a file with more than one link (it could alias a file outside
// the scope). Both throw Refusal naming absolute.

// The file opened for reading.
UniqueFd open_admitted_for_reading(const FsScope& scope, PluginHost& host, const CommandCall& call,
                                   const std::filesystem::path& absolute);

// Writes bytes as the file's content. Without append they go to a new file
// in the same folder that nothing else can reach (see fs/new_file.hpp),
// flushed to disk and given the attributes of the file it replaces (or
// options.mode for a new one), which then takes the name in one step: a
// reader sees the old content or the new one, whole, and a failure leaves
// the old one as it was and no new file behind. createNew puts the new file
// in place only if the name is still free. An append that fails cuts the
// file back to the size it had; an append to a missing file creates it as a
// new one. A path whose last component is a new file's name (also through a
// link) is refused as outside the scope, for reading too.
void write_admitted_file(const FsScope& scope, PluginHost& host, const CommandCall& call,
                         const std::filesystem::path& absolute, const WriteOptions& options,
                         std::span<const std::uint8_t> bytes);

// "failed to open file at path: {path} with error: {reason}"
std::string open_failure_text(const std::filesystem::path& path, int err);
std::string open_failure_text(const std::filesystem::path& path, std::string_view reason);
// "failed to read file as text at path: {path} with error: {system error text}"
std::string read_failure_text(const std::filesystem::path& path, int err);
// "failed to write bytes to file at path: {path} with error: {system error text}"
std::string write_failure_text(const std::filesystem::path& path, int err);

}  // namespace okno::plugins
