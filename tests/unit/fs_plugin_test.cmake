# The fs commands are checked against the application's real path scope; the
# path parser is tested directly.
target_link_libraries(${name} PRIVATE tikora_access)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/shell/core/plugins/src)
