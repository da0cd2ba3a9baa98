#pragma once
// Every SQLite handle the plugin opens on a database file goes through here,
// so that the process knows, per file path, which file its handles hold.
//
// A file renamed over the path (or removed) while handles hold the old one
// would otherwise share the log and index files, which SQLite names after
// the path, with whatever file is there next; and SQLite neither checkpoints
// nor removes the log of a moved file when it closes, so the next opener
// replays the old file's log into the new one. So, once the process sees
// another file at a path than the one it opened there, the path is marked
// replaced for the rest of the process: every statement, load and open for
// it is refused (replaced_file_text()), and the statements still running on
// the old file are interrupted after a grace. Each handle to the old file
// empties its log into that file (checkpoint, TRUNCATE): at once when a
// watch on the folder reports the change, and, checked, before it closes,
// retrying while it cannot.
//
// Paths are SQLite's own full names of the files (symbolic links resolved),
// which is what the log and index files are named after, so every spelling
// of a path meets here. Thread-safe.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace okno::plugins {

// The refusal of every call of a database whose file was replaced.
std::string replaced_file_text(const std::string& path);

// SQLite's full name of the file that filename names (symbolic links
// resolved), or nullopt when it cannot be resolved (no such file).
std::optional<std::string> resolved_path(const std::string& filename);

// Before opening path: the refusal text when it is marked replaced, or
// when the file there is another one than this process opened before
// (which marks it).
std::optional<std::string> refused_path(const std::string& path);

// Right after sqlite3_open_v2 succeeded, before the handle reads anything:
// registers db, or returns the refusal (the caller then closes it with
// close_guarded(), which is safe since it read nothing). Refused when the
// path is marked replaced, or when this process opened another file there
// before (which marks the path). check (may be empty) is called, on any
// thread, when the path's folder reports a change of the file there; it
// should have the handle's thread run check_moved_and_empty_log().
std::optional<std::string> register_open(sqlite3* db, std::function<void()> check = {});

// On the handle's thread: when its file has moved, marks the path and
// empties the log into the file (the close checks and retries that).
void check_moved_and_empty_log(sqlite3* db);

// Before and after a statement on db: the refusal when its file has moved
// or the path is marked replaced (and marks it then).
std::optional<std::string> check_file(sqlite3* db);

// Closes a handle opened with register_open() (registered or refused).
// When its file has moved, first empties the log into it; while that fails
// it retries, calling parked() once after the first failure. Blocks until
// done.
void close_guarded(sqlite3* db, const std::function<void()>& parked = {});

// Handles still retrying their checkpoint: waits (real time) until none is
// left; false at the deadline.
bool wait_parked_until(std::chrono::steady_clock::time_point deadline);

// How long statements on a replaced file may still run before they are
// interrupted (the exit's grace).
inline constexpr auto kReplacedFileGrace = std::chrono::seconds(10);

}  // namespace okno::plugins
