#pragma once
// Tikora's application definition: every constant of the application context
// (identity, version, the window "main", security, build and packaging
// settings, the default window icon, the four API script texts and the access
// checker).
#include <string_view>

#include "okno/context.hpp"
#include "okno/embedded.hpp"

namespace tikora {

inline constexpr std::string_view kIdentifier = "org.tikora.app";

// Builds the context from constants and the given file table, which it moves
// in. Reads no file, environment variable or other outside state: equal in
// every run. A constant that does not parse, access constants included,
// throws okno::Panic (located where it is read).
okno::ApplicationContext generate_app_context(okno::EmbeddedFileTable files);

}  // namespace tikora
