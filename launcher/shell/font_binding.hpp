#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varn {

// The page's type stacks begin with Windows families that Linux lacks; fontconfig then matches
// each of them against its whole sans-serif list before the page's own fallback is tried, many
// thousand matches before the first frame. A configuration of the launcher's own, handed to its
// web process, binds those names to the page's fallback family so the first name matches at once.
// The binding also drops the ~90 families the system rules add after the name: WebKit tests every
// family left in the pattern for a strong alias before it matches (a small fontconfig match each),
// ~1.3 ms for every size and weight the first frame uses, ~25 ms in all.
inline constexpr std::string_view kBoundFamilies[] = {"Segoe UI Variable Text", "Segoe UI Variable Display",
                                                      "Segoe UI Variable", "Segoe UI"};
inline constexpr std::string_view kFallbackFamily = "Inter";

// The configuration text: the given base configuration included first, then the bindings.
std::string font_binding_config(std::string_view base_config);

// Writes the configuration into `folder` (replacing it atomically) and points FONTCONFIG_FILE at
// it, keeping a configuration file the user chose as its base. Call before any thread or web
// process starts; returns false (and changes nothing) when the file cannot be written.
bool apply_font_binding(const std::filesystem::path& folder);

}  // namespace varn
