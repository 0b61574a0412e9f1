#include "shell/font_binding.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace varn {
namespace {

std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string font_binding_config(std::string_view base_config) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
  text += "  <include ignore_missing=\"yes\">" + xml_text(base_config) + "</include>\n";
  for (std::string_view family : kBoundFamilies) {
    // A strong binding: the page's engine takes the match as the family it asked for. Asked for
    // first, the name becomes the fallback alone (the families the system rules added after it
    // would each be probed for an alias); anywhere else in a list it is replaced where it stands.
    const std::string name = xml_text(family);
    const std::string fallback = xml_text(kFallbackFamily);
    text += "  <match target=\"pattern\">\n    <test qual=\"first\" name=\"family\"><string>" + name +
            "</string></test>\n    <edit name=\"family\" mode=\"assign_replace\" binding=\"strong\"><string>" +
            fallback + "</string></edit>\n  </match>\n";
    text += "  <match target=\"pattern\">\n    <test name=\"family\"><string>" + name +
            "</string></test>\n    <edit name=\"family\" mode=\"assign\" binding=\"strong\"><string>" + fallback +
            "</string></edit>\n  </match>\n";
  }
  text += "</fontconfig>\n";
  return text;
}

bool apply_font_binding(const std::filesystem::path& folder) {
  const char* chosen = std::getenv("FONTCONFIG_FILE");
  const std::string base = chosen != nullptr && *chosen != '\0' ? chosen : "/etc/fonts/fonts.conf";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  const std::filesystem::path target = folder / "fonts.conf";
  if (chosen != nullptr && std::filesystem::equivalent(base, target, error)) return true;  // ours already
  const std::filesystem::path temporary = folder / ("fonts.conf." + std::to_string(getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << font_binding_config(base);
    if (!out.flush()) {
      std::filesystem::remove(temporary, error);
      return false;
    }
  }
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return setenv("FONTCONFIG_FILE", target.c_str(), 1) == 0;
}

}  // namespace varn
