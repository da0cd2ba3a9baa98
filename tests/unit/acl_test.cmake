target_link_libraries(${name} PRIVATE tikora_access)
