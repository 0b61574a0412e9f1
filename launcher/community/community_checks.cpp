/*
 * Decides whether ids and web addresses may be used by the community actions. Ids are parsed and
 * written back in one form; addresses are parsed first and then judged by their parts, and the
 * parsed Url is returned so that the caller opens exactly what was checked. Within each address
 * check, every refusal gives the same error, whichever rule failed.
 */
#include "community/community_checks.hpp"

#include <array>
#include <utility>

#include "base/uuid.hpp"

namespace varn {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPaymentPageHosts = {{
    {"yookassa", "yoomoney.ru"},
    {"cloudpayments", "orders.cloudpayments.ru"},
    {"cryptopay", kTelegramLinkHost},
}};

bool is_word_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool only_word_bytes(std::string_view text, bool dash_allowed) {
  for (char c : text) {
    if (!is_word_byte(c) && !(dash_allowed && c == '-')) return false;
  }
  return true;
}

LauncherError telegram_forbidden() {
  return launcher_error_new("TELEGRAM_URL_FORBIDDEN", "Ссылка на бота не прошла проверку.");
}

LauncherError payment_forbidden() {
  return launcher_error_new("PAYMENT_URL_FORBIDDEN", "Платёжная страница не прошла проверку адреса.");
}

}  // namespace

std::optional<std::string_view> payment_page_host(std::string_view provider) {
  for (const auto& [name, host] : kPaymentPageHosts) {
    if (name == provider) return host;
  }
  return std::nullopt;
}

// Returns the parsed UUID's own text instead of the input, because callers put the result into
// request paths.
Result<std::string> normalize_resource_uuid(std::string_view text) {
  auto uuid = parse_uuid(text);
  if (!uuid) return fail(launcher_error_new("INVALID_RESOURCE_ID", "Требуется UUID выбранного ресурса."));
  return uuid->to_string();
}

Result<Url> check_telegram_link_url(std::string_view text) {
  auto url = parse_url(text);
  // The test for a failed parse must stay first, since the others read through `url`.
  if (!url || url->scheme != "https" || !url->host || *url->host != kTelegramLinkHost || url->port ||
      !url->username.empty() || !url->password.empty() || url->fragment || url->opaque_path) {
    return fail(telegram_forbidden());
  }
  // The path is "/" and the bot name: no second "/", no percent escape, nothing else.
  if (!url->path.starts_with('/')) return fail(telegram_forbidden());
  const std::string_view bot = std::string_view(url->path).substr(1);
  if (bot.size() < 5 || bot.size() > 32 || !only_word_bytes(bot, false)) return fail(telegram_forbidden());
  if (!url->query) return fail(telegram_forbidden());
  // Exactly one pair may be present, so a second parameter after `start` is refused.
  const FormPairs pairs = parse_form_pairs(*url->query);
  if (pairs.size() != 1 || pairs[0].first != "start" || pairs[0].second.size() != 43 ||
      !only_word_bytes(pairs[0].second, true)) {
    return fail(telegram_forbidden());
  }
  return std::move(*url);
}

Result<Url> check_payment_url(std::string_view provider, std::string_view text) {
  const auto allowed = payment_page_host(provider);
  auto url = parse_url(text);
  // A provider without a listed host is refused, and `allowed` is tested before it is read.
  if (!url || url->scheme != "https" || url->port || !url->username.empty() || !url->password.empty() ||
      !url->host || !allowed || *url->host != *allowed) {
    return fail(payment_forbidden());
  }
  return std::move(*url);
}

}  // namespace varn
