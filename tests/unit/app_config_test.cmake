find_package(PNG REQUIRED)
target_link_libraries(${name} PRIVATE PNG::PNG)
target_compile_definitions(${name} PRIVATE TIKORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
