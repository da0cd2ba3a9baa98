#include "tikora/access.hpp"

namespace tikora {

okno::CapabilitySet default_capability() {
  okno::CapabilitySet c;
  c.identifier = "default";
  c.windows = {"main"};
  c.origin = {};  // the application's own pages
  c.permissions = {"core:default", "sql:default", "sql:allow-execute", "fs:allow-appconfig-read",
                   "fs:allow-appconfig-write"};
  return c;
}

okno::ResolvedAccess resolve_default_capability(const okno::ManifestMap& manifests) {
  okno::ResolvedAccess resolved = okno::resolve_capabilities(manifests, {default_capability()});
  resolved.hasApplicationManifest = false;  // Tikora defines no commands of its own
  return resolved;
}

std::unique_ptr<okno::AccessChecker> make_access_checker() {
  okno::ManifestMap manifests = build_manifests();
  okno::ResolvedAccess resolved = resolve_default_capability(manifests);
  return okno::build_access_checker(std::move(manifests), std::move(resolved));
}

}  // namespace tikora
