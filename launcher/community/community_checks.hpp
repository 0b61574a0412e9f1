#pragma once
// Pure checks on what the community actions put into an API path or hand to the browser: a
// resource id in its one canonical text, a Telegram bot link of one exact shape, and a payment
// page only on the one host its provider is allowed.

#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "core/error.hpp"

namespace varn {

// Telegram's public bot links; also where the "cryptopay" provider's payment pages live.
inline constexpr std::string_view kTelegramLinkHost = "t.me";

// The one host on which a provider's payment page may be opened; none for a provider that has
// no admitted host (such a checkout's page is always refused).
std::optional<std::string_view> payment_page_host(std::string_view provider);

// Any accepted UUID form (32 digits, hyphenated, braced, "urn:uuid:") in the lower-case
// hyphenated form, else INVALID_RESOURCE_ID.
Result<std::string> normalize_resource_uuid(std::string_view text);

// "https://t.me/<bot>?start=<43 characters>" and nothing looser, else TELEGRAM_URL_FORBIDDEN.
Result<Url> check_telegram_link_url(std::string_view text);

// An https page without port or user information on the provider's host, else
// PAYMENT_URL_FORBIDDEN. Path, query and fragment are free.
Result<Url> check_payment_url(std::string_view provider, std::string_view text);

}  // namespace varn
