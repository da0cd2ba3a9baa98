# The base is private to the plugins.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/shell/core/plugins/src)
