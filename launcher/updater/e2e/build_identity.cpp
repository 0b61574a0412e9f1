// The one source in which the self-update test's two launcher builds differ from the program:
// their version, and the fixture's policy (its API on a fixed loopback port, its release key)
// and CA in place of those the libraries were built with. Linked into the program ahead of the
// libraries, these definitions keep the libraries' own members for them out of the link.
// Test builds only.

#include "base/extra_ca.hpp"
#include "base/version.hpp"
#include "policy/builtin_policy.hpp"
#include "update_e2e_identity.inc"

#ifndef VARN_E2E_VERSION
#error "VARN_E2E_VERSION names the version this build reports"
#endif

namespace varn {

std::string_view launcher_version() { return VARN_E2E_VERSION; }

std::string_view builtin_policy_text() {
  return {reinterpret_cast<const char*>(kUpdateE2ePolicy), kUpdateE2ePolicySize};
}

std::string_view builtin_extra_ca_pem() { return {reinterpret_cast<const char*>(kUpdateE2eCa), kUpdateE2eCaSize}; }

}  // namespace varn
