#pragma once
// The new file of a replacing write: out of everyone's reach until it is put
// in place, never left behind by a process that ends, and given the old
// file's attributes.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "fs/open.hpp"

namespace okno::plugins {

// The names a new file may carry in its folder: the prefix, the owner's
// process id, "-" and 32 random hexadecimal digits. The fs commands refuse
// every path whose last component begins with the prefix (ASCII case
// ignored, as a case-insensitive file system would).
inline constexpr std::string_view kNewFilePrefix = ".okno-write-";
bool is_new_file_name(std::string_view name);

// A new file in a folder, locked (flock) for as long as it is open. Where the
// file system allows, it has no name at all (O_TMPFILE) until it is put in
// place; elsewhere it carries an unguessable name of the form above. Unless
// put in place, a named one is removed when this goes; an unnamed one simply
// vanishes, also when the process is killed.
class NewFile {
 public:
  // Creates it in dir with mode (before the umask); unnamed: whether it may
  // be made without a name. Throws Refusal (the open failure) naming shown.
  NewFile(int dir, mode_t mode, const std::filesystem::path& shown, bool unnamed = true);
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  int fd() const { return fd_.get(); }
  bool unnamed() const { return name_.empty(); }

  // Puts the file at name, replacing what is there in one step (rename).
  // 0, or the error; ESTALE when its own name no longer held it.
  int replace(const char* name);
  // Puts the file at name only if the name is free: 0, or the error
  // (EEXIST when it is taken).
  int create(const char* name);

 private:
  // Links the unnamed file into the folder under name.
  int link_as(const char* name) const;
  // Whether the folder's name still leads to this file.
  bool named_here(const char* name) const;

  int dir_;
  UniqueFd fd_;
  std::string name_;  // its name in the folder while it has one of its own
};

// Gives to the new file what a write in place would have kept of the old
// one: its extended attributes (the access control list included), its
// owner where this process may give it, and its mode, except set-user-ID
// and set-group-ID (the latter when group execution is on), which a write
// in place clears. Attributes that describe the old content or the right to
// run it (security.capability, security.ima, security.evm) are not copied;
// one that cannot be copied (another file system, no permission) is left
// out. Throws Refusal naming shown when the mode cannot be set.
void take_attributes(int from, const struct stat& old, int to, const std::filesystem::path& shown);

// Removes from folder the named new files of processes that no longer run:
// a name of the form above (or of the older form prefix, id, "-" and a
// number) whose process id names no running process and whose file no one
// holds locked. Anything else is left alone. Errors are ignored.
void remove_new_file_leftovers(const std::filesystem::path& folder);

}  // namespace okno::plugins
