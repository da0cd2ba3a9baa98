# The path parser is tested directly, through the plugins' private headers.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/shell/core/plugins/src)
