#pragma once
// The shell's three command sets. Each factory returns a fresh plugin; the
// host calls setup() once before any invoke() and on_exit() once at the end.
//
//   sql  (load, execute, select, close): SQLite connection pools kept by their
//        "sqlite:" URL. Calls are decided on the calling thread; a load's file
//        work runs on host.runtime; statements run on the connection's own
//        thread, which answers. No worker ever waits for a connection.
//        on_exit() closes every pool, gives running statements a grace
//        period, then interrupts them; it returns in bounded time.
//   fs   (read_text_file, write_text_file): whole-file reads and writes inside
//        the path scope the access rules grant (host.scopes), opened so that
//        no link swapped in is followed. Commands run on host.runtime.
//   path (resolve_directory): base directories; answers inline on the
//        calling (main) thread and creates nothing.
//
// Any other command of these plugins is refused with
// "command {full name} is not implemented".
#include <memory>

#include "okno/ipc.hpp"

namespace okno::plugins {

std::unique_ptr<Plugin> make_sql_plugin();
std::unique_ptr<Plugin> make_fs_plugin();
std::unique_ptr<Plugin> make_path_plugin();

}  // namespace okno::plugins
