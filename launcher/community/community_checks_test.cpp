/*
 * Runs the three address and id checks, and the lookup from provider to host, over tables of named
 * inputs. A row pairs an input with the text expected back, and an empty expected text stands for
 * a refusal, so one loop serves both outcomes. A refusal has to match in code, message and
 * recoverable flag, while an acceptance is compared with the canonical text rather than the raw
 * input. The tables list accepted forms first and near misses after them. Nothing but constant
 * strings is shared, so the tests can run in any order.
 */
#include "community/community_checks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn {
namespace {

// Exactly the length a start value must have; the rows with 42 and 44 characters sit one to either
// side of it.
const std::string kStart(43, 'x');
const std::string kBot = "https://t.me/VarnoletBot";
// Built from the two constants above, which are initialised in order of definition, so it has to
// stay below them.
const std::string kLink = kBot + "?start=" + kStart;

// Because an empty expected text means refusal, a row cannot describe an input that is accepted
// and yields an empty text.
struct Row {
  std::string name;
  std::string input;
  std::string expected;  // the result's text; empty for a refusal
};

// The last digit group and the hyphen positions matter as much as the length: the row with the
// moved hyphen still has 36 characters and the one ending in "g" has them too, so a length check
// alone would let both through. Spaces are not trimmed, the "urn:uuid:" prefix is matched in lower
// case although the digits may be in either case, and braces are accepted around the hyphenated
// form but not around 32 bare digits.
TEST(NormalizeResourceUuid, AcceptsEveryStandardFormAndNothingNearIt) {
  const std::string canonical = "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b";
  const std::vector<Row> rows = {
      {"upper case hyphenated", "0F8A3C2E-4B1D-4E6F-8A9B-1C2D3E4F5A6B", canonical},
      {"thirty-two digits", "0f8a3c2e4b1d4e6f8a9b1c2d3e4f5a6b", canonical},
      {"braces", "{0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b}", canonical},
      {"urn prefix", "urn:uuid:0F8A3C2E-4B1D-4E6F-8A9B-1C2D3E4F5A6B", canonical},
      {"all zero", "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"prefix in upper case", "URN:UUID:0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b", ""},
      {"leading space", " 0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b", ""},
      {"trailing space", "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b ", ""},
      {"hyphen moved by one", "0f8a3c2e4-b1d-4e6f-8a9b-1c2d3e4f5a6b", ""},
      {"thirty-one digits", "0f8a3c2e4b1d4e6f8a9b1c2d3e4f5a6", ""},
      {"thirty-three digits", "0f8a3c2e4b1d4e6f8a9b1c2d3e4f5a6b0", ""},
      {"not hexadecimal", "0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6g", ""},
      {"braces around the plain form", "{0f8a3c2e4b1d4e6f8a9b1c2d3e4f5a6b}", ""},
      {"empty", "", ""},
      {"a path climbing out", "../../admin", ""},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message, since the assertions below are the same lines for
    // all rows.
    SCOPED_TRACE(row.name);
    auto result = normalize_resource_uuid(row.input);
    if (row.expected.empty()) {
      // Fatal on purpose: error() below is meaningful only for a refusal, so a wrongly accepted
      // input ends the test here.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, "INVALID_RESOURCE_ID");
      EXPECT_EQ(result.error().message, "Требуется UUID выбранного ресурса.");
      EXPECT_FALSE(result.error().recoverable);
    } else {
      // Must come before the dereference below, which needs a value to be present.
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, row.expected);
    }
  }
}

// Shows which differences are normalised away and which are refused. An upper-case host and an
// explicit port 443 both come back as kLink, whereas an empty fragment, a trailing slash or a
// second query pair is refused although the rest of the link is right. Escapes do not help: "%42"
// would decode to the "B" of the bot's name and is still refused. The row ending in "+" has 42 + 1
// = 43 raw characters, so it is the character and not the length that fails it.
TEST(CheckTelegramLinkUrl, AdmitsOnlyTheOneBotLinkShape) {
  const std::vector<Row> rows = {
      {"the right shape", kLink, kLink},
      {"host in upper case", "https://T.ME/VarnoletBot?start=" + kStart, kLink},
      {"explicit port 443", "https://t.me:443/VarnoletBot?start=" + kStart, kLink},
      {"dash and underscore in start", "https://t.me/Varnolet_Bot?start=" + std::string(42, '-') + "_",
       "https://t.me/Varnolet_Bot?start=" + std::string(42, '-') + "_"},
      {"five-character bot", "https://t.me/abcde?start=" + kStart, "https://t.me/abcde?start=" + kStart},
      {"thirty-two-character bot", "https://t.me/" + std::string(32, 'b') + "?start=" + kStart,
       "https://t.me/" + std::string(32, 'b') + "?start=" + kStart},
      {"http", "http://t.me/VarnoletBot?start=" + kStart, ""},
      {"port 8443", "https://t.me:8443/VarnoletBot?start=" + kStart, ""},
      {"user name", "https://user@t.me/VarnoletBot?start=" + kStart, ""},
      {"password", "https://:pw@t.me/VarnoletBot?start=" + kStart, ""},
      {"empty fragment", kLink + "#", ""},
      {"fragment", kLink + "#x", ""},
      {"four-character bot", "https://t.me/abcd?start=" + kStart, ""},
      {"thirty-three-character bot", "https://t.me/" + std::string(33, 'b') + "?start=" + kStart, ""},
      {"dash in bot", "https://t.me/Varnolet-Bot?start=" + kStart, ""},
      {"trailing slash", "https://t.me/VarnoletBot/?start=" + kStart, ""},
      {"second segment", "https://t.me/VarnoletBot/x?start=" + kStart, ""},
      {"percent escape in bot", "https://t.me/Varnolet%42ot?start=" + kStart, ""},
      {"empty path", "https://t.me?start=" + kStart, ""},
      {"start of 42", kBot + "?start=" + std::string(42, 'x'), ""},
      {"start of 44", kBot + "?start=" + std::string(44, 'x'), ""},
      {"pair named Start", kBot + "?Start=" + kStart, ""},
      {"second pair", kLink + "&ref=1", ""},
      {"no query", kBot, ""},
      {"escaped dot in start", kBot + "?start=" + std::string(42, 'x') + "%2E", ""},
      {"plus read as space", kBot + "?start=" + std::string(42, 'x') + "+", ""},
      {"another host", "https://telegram.me/VarnoletBot?start=" + kStart, ""},
      {"subdomain", "https://www.t.me/VarnoletBot?start=" + kStart, ""},
      {"host with trailing dot", "https://t.me./VarnoletBot?start=" + kStart, ""},
      {"not an address", "t.me/VarnoletBot?start=" + kStart, ""},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = check_telegram_link_url(row.input);
    if (row.expected.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, "TELEGRAM_URL_FORBIDDEN");
      EXPECT_EQ(result.error().message, "Ссылка на бота не прошла проверку.");
      EXPECT_FALSE(result.error().recoverable);
    } else {
      ASSERT_TRUE(result.has_value());
      // Compares the parsed address as it is written out again, so the row with ":443" passes only
      // if the default port has been dropped.
      EXPECT_EQ(result->href(), row.expected);
    }
  }
}

TEST(CheckPaymentUrl, AdmitsAPageOnlyOnItsProvidersHost) {
  // Like Row, with the provider added, and with the same meaning for an empty expected text.
  struct PaymentRow {
    std::string name;
    std::string provider;
    std::string input;
    std::string expected;
  };
  const std::vector<PaymentRow> rows = {
      {"yookassa on its host", "yookassa", "https://yoomoney.ru/checkout?orderId=1", "https://yoomoney.ru/checkout?orderId=1"},
      {"path, query and fragment are free", "yookassa", "https://yoomoney.ru/a/b?c=d#e", "https://yoomoney.ru/a/b?c=d#e"},
      {"explicit port 443", "cloudpayments", "https://orders.cloudpayments.ru:443/d/1", "https://orders.cloudpayments.ru/d/1"},
      {"host in upper case", "cloudpayments", "https://ORDERS.CloudPayments.ru/d/1", "https://orders.cloudpayments.ru/d/1"},
      {"cryptopay on the Telegram host", "cryptopay", "https://t.me/CryptoBot/any/path?x=1&y=2",
       "https://t.me/CryptoBot/any/path?x=1&y=2"},
      {"a Telegram page for yookassa", "yookassa", "https://t.me/CryptoBot?start=1", ""},
      {"another provider's host", "cloudpayments", "https://yoomoney.ru/checkout", ""},
      {"http", "yookassa", "http://yoomoney.ru/checkout", ""},
      {"port 8443", "yookassa", "https://yoomoney.ru:8443/checkout", ""},
      {"user information", "yookassa", "https://pay@yoomoney.ru/checkout", ""},
      {"password only", "yookassa", "https://:x@yoomoney.ru/checkout", ""},
      {"subdomain", "yookassa", "https://evil.yoomoney.ru/checkout", ""},
      {"trailing dot", "yookassa", "https://yoomoney.ru./checkout", ""},
      {"look-alike suffix", "yookassa", "https://yoomoney.ru.example.test/checkout", ""},
      {"paypalych has no admitted host", "paypalych", "https://yoomoney.ru/checkout", ""},
      {"an unknown provider", "other", "https://yoomoney.ru/checkout", ""},
      {"the provider in capitals", "YOOKASSA", "https://yoomoney.ru/checkout", ""},
      {"the empty text", "yookassa", "", ""},
      {"a relative address", "yookassa", "/checkout", ""},
  };
  for (const PaymentRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = check_payment_url(row.provider, row.input);
    if (row.expected.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, "PAYMENT_URL_FORBIDDEN");
      EXPECT_EQ(result.error().message, "Платёжная страница не прошла проверку адреса.");
      EXPECT_FALSE(result.error().recoverable);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->href(), row.expected);
    }
  }
}

// Pins the hosts themselves, so that changing one in the code needs a matching change here. An
// empty optional never equals a host text, so a missing host fails the comparison without being
// dereferenced.
TEST(PaymentPageHosts, AreTheConfiguredOnes) {
  EXPECT_EQ(kTelegramLinkHost, "t.me");
  EXPECT_EQ(payment_page_host("yookassa"), "yoomoney.ru");
  EXPECT_EQ(payment_page_host("cloudpayments"), "orders.cloudpayments.ru");
  EXPECT_EQ(payment_page_host("cryptopay"), "t.me");
  // A known provider without a host gives no value at all, which is what makes check_payment_url
  // refuse its pages.
  EXPECT_EQ(payment_page_host("paypalych"), std::nullopt);
}

}  // namespace
}  // namespace varn
