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

// On the connection's own thread, between statements. Once a file is found
// overwritten, every connection of this process still open on it gets
// kOverwritten until its log has been emptied (and none of them can write
// the file meanwhile). kIntact when the handle is not watched or the path
// now names another file (a rename: the pool handles that by itself).
FileCheck check_file(sqlite3* db);

// The handle's close writes nothing of its log into the file.
void keep_log_out_of_file(sqlite3* db);

// Once a connection to an overwritten file has closed: waits (up to 2 s)
// until nobody writes the file, then empties its log, unless a connection
// of this process or another program still holds a lock on the file or its
// log index. True when the log was emptied (or there is none); the file
// then counts as intact again. When it could not be emptied it stays
// overwritten for the connections still open on it (the last of them tries
// again as it closes), unless last_try: then nothing more can be done and
// it counts as intact.
bool discard_log(const std::string& filename, bool last_try);

}  // namespace okno::plugins
