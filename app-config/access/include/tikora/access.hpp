#pragma once
// Tikora's access rules: the 13 access manifests of the shell's command sets
// and the one capability "default" that grants the window "main" its commands.
// Everything is built from constants; the same in every run.
#include <memory>

#include "okno/acl.hpp"

namespace tikora {

// The manifest map: core, core:app, core:event, core:image, core:menu,
// core:path, core:resources, core:tray, core:webview, core:window, fs, log, sql.
okno::ManifestMap build_manifests();

// The capability "default": window "main", local pages, "core:default",
// "sql:default", "sql:allow-execute", "fs:allow-appconfig-read",
// "fs:allow-appconfig-write".
okno::CapabilitySet default_capability();

// The capability "default" expanded through the manifests (120 commands and
// the global scope of "fs"). Fails with the text of a bad constant.
okno::Result<okno::ResolvedAccess> resolve_default_capability(const okno::ManifestMap& manifests);

// build_access_checker(build_manifests(), resolve_default_capability(...)).
okno::Result<std::unique_ptr<okno::AccessChecker>> make_access_checker();

}  // namespace tikora
