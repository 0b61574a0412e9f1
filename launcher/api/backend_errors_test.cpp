#include "api/backend_errors.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace varn {
namespace {

TEST(BackendErrors, EveryCodeMapsToItsOwnRow) {
  std::set<std::string> recoverable;
  for (const auto& row : backend_error_codes()) {
    auto error = map_api_error_code(row.code);
    ASSERT_TRUE(error) << row.code;
    EXPECT_EQ(error->code, row.code);
    EXPECT_EQ(error->message, row.message);
    EXPECT_EQ(error->recoverable, row.recoverable);
    if (row.recoverable) recoverable.insert(std::string(row.code));
  }
  EXPECT_EQ(recoverable, (std::set<std::string>{"AUTH_BUSY", "DB_CONFLICT_RETRY", "MAINTENANCE",
                                                "MINECRAFT_SERVICES_UNAVAILABLE", "RATE_LIMITED"}));
}

TEST(BackendErrors, MessagesThePageShowsAreExact) {
  const struct {
    const char* code;
    const char* message;
  } cases[] = {
      {"RATE_LIMITED", "Слишком много попыток. Повторите позже."},
      {"AUTH_BUSY", "Слишком много попыток. Повторите позже."},
      {"DEVICE_NOT_TRUSTED", "Новое устройство. Введите код из письма, отправленного на email аккаунта."},
      {"SKIN_INVALID", "Скин должен быть PNG 64\u00d764 или 64\u00d732 до 32 КБ."},
      {"CHAT_UNAVAILABLE",
       "Написать нельзя: вы больше не друзья или общение ограничено. Отправьте запрос в друзья снова."},
  };
  for (const auto& row : cases) {
    auto error = map_api_error_code(row.code);
    ASSERT_TRUE(error) << row.code;
    EXPECT_EQ(error->message, row.message) << row.code;
  }
}

TEST(BackendErrors, NearMissesAndStatusCodesAreOutsideTheTable) {
  for (const char* code : {"rate_limited", "RATE_LIMITED ", " RATE_LIMITED", "RATE_LIMITE", "", "AUTH_REQUIRED",
                           "ACCESS_DENIED", "CONFLICT", "RESOURCE_NOT_FOUND", "TOKEN_INVALID\n"}) {
    EXPECT_FALSE(map_api_error_code(code)) << '"' << code << '"';
  }
}

}  // namespace
}  // namespace varn
