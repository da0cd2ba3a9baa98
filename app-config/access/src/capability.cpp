/*
 * Builds the one capability, "default", and expands it against the manifests. make_access_checker
 * builds the manifests, resolves the capability, then hands both to okno::build_access_checker,
 * returning the resolution failure unchanged.
 */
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

okno::Result<okno::ResolvedAccess> resolve_default_capability(const okno::ManifestMap& manifests) {
  auto resolved = okno::resolve_capabilities(manifests, {default_capability()});
  // The flag is only touched on success; a failed result is passed back as it came.
  if (resolved.ok()) resolved->hasApplicationManifest = false;  // Tikora defines no commands of its own
  return resolved;
}

okno::Result<std::unique_ptr<okno::AccessChecker>> make_access_checker() {
  okno::ManifestMap manifests = build_manifests();
  auto resolved = resolve_default_capability(manifests);
  if (!resolved.ok()) return okno::Failure{resolved.error()};
  // The manifests are moved only after resolution has read them by reference at the line above.
  return okno::build_access_checker(std::move(manifests), std::move(resolved).value());
}

}  // namespace tikora
