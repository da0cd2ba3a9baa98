# Pool internals are tested directly; SQLite to inspect the files.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/shell/core/plugins/src)
target_link_libraries(${name} PRIVATE PkgConfig::SQLITE3)
