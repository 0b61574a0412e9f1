#include "policy/approved_sources.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace varn {
namespace {

// Origins are compared in this form only, so "HTTPS://Host:443" and "https://host" agree.
std::string serialized_origin(const Url& url) {
  std::string out = url.scheme + "://" + url.host.value_or("");
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

// The origin form of an approved source's text, or none when the text is no origin. A policy
// holds a handful of sources and every file of a build asks about them twice (the manifest
// rules, then the download), so each text is parsed once per thread, not once per file.
const std::optional<std::string>& approved_origin(const std::string& text) {
  thread_local std::unordered_map<std::string, std::optional<std::string>> known;
  if (const auto found = known.find(text); found != known.end()) return found->second;
  if (known.size() >= 64) known.clear();
  auto origin = source_origin(text);
  std::optional<std::string> form;
  if (origin) form = std::move(*origin);
  return known.emplace(text, std::move(form)).first->second;
}

}  // namespace

Result<Url> check_source_url(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return fail(launcher_error_new("INVALID_SOURCE_URL", "Некорректный URL источника."));
  const bool host_ok = url->host && !url->host->empty() && url->host->back() != '.';
  if (url->scheme != "https" || !host_ok || !url->username.empty() || !url->password.empty() ||
      url->fragment) {
    return fail(launcher_error_new("INSECURE_SOURCE",
                                   "Разрешены только HTTPS URL без credentials и fragment."));
  }
  return std::move(*url);
}

Result<std::string> source_origin(std::string_view address) {
  auto url = check_source_url(address);
  if (!url) return fail(url.error());
  if (url->path != "/" || url->query) {
    return fail(launcher_error_new("INVALID_SOURCE_ORIGIN",
                                   "Approved origin должен содержать только HTTPS host и port."));
  }
  return serialized_origin(*url);
}

Result<Url> approve_component_source(const Policy& policy, std::string_view address, FileKind kind) {
  auto url = check_source_url(address);
  if (!url) return fail(url.error());
  const std::string wanted = serialized_origin(*url);
  for (const auto& source : policy.approved_sources) {
    if (std::find(source.kinds.begin(), source.kinds.end(), kind) == source.kinds.end()) continue;
    // A loaded policy never holds a bad origin; should one appear, it approves nothing.
    const std::optional<std::string>& origin = approved_origin(source.origin);
    if (origin && *origin == wanted) return std::move(*url);
  }
  return fail(launcher_error_new("SOURCE_NOT_APPROVED",
                                 "Компонент требует официального источника, явно одобренного владельцем."));
}

}  // namespace varn
