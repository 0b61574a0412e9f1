#pragma once
// The URL rules for every address the launcher trusts, and the approval test each component
// download passes first: an HTTPS origin the owner approved for that kind of component.

#include <string>
#include <string_view>

#include "base/url.hpp"
#include "core/error.hpp"
#include "policy/policy.hpp"

namespace varn {

// An absolute HTTPS URL with a host not ending in ".", no user name, password or fragment.
// Path, query and explicit port are allowed.
Result<Url> check_source_url(std::string_view address);

// The origin text ("https://host[:port]", port only when not 443) of an address that is an
// origin and nothing more: check_source_url, then path exactly "/" and no query.
Result<std::string> source_origin(std::string_view address);

// The parsed address when some approved source lists `kind` and has the address's origin.
Result<Url> approve_component_source(const Policy& policy, std::string_view address, FileKind kind);

}  // namespace varn
