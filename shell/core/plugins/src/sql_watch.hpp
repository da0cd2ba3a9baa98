#pragma once
// Notices a database file overwritten in place while connections of this
// process hold it open: a backup copied over it keeps the inode, so SQLite
// goes on laying its write-ahead log (and its page cache) over the new
// content, and the first checkpoint writes the old pages into the backup.
//
// Pool connections open through a VFS that wraps the default one and keeps,
// per database file, a hash of every page as this process last saw or wrote
// it. When the file's size or times change, the pages are compared: a page
// this process did not write and that no frame of the current log explains
// (a checkpoint by another SQLite program copies frames) was written by
// someone who does not follow SQLite's rules. The file counts as overwritten
// only when, in addition, no other process holds a lock on it, so that a
// file another program shares is never taken away from it.
#include <string>

struct sqlite3;

namespace okno::plugins {

// The name of the watching VFS; registers it on first use.
const char* watching_vfs();

enum class FileCheck { kIntact, kOverwritten };

// On the connection's own thread, between statements. kIntact also when the
// handle is not watched or the path now names another file (a rename: the
// pool handles that by itself). kOverwritten for every handle on the file
// from the first one that finds it so until its log is emptied.
FileCheck check_file(sqlite3* db);

// The handle's close writes nothing of its log into the file.
void keep_log_out_of_file(sqlite3* db);

// Once no connection of this process is open on filename any more: waits
// (up to 2 s) until nobody writes the file, then empties its log, unless
// another connection or program holds a lock on the file or its log index.
// True when the log was emptied (or there is none).
bool discard_log(const std::string& filename);

}  // namespace okno::plugins
