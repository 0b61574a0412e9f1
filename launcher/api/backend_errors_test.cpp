/*
 * Checks the backend error table against an independent copy of its codes, messages and flags. The
 * first test works in both directions: every expected row must be found through
 * map_api_error_code, and the set of codes in the table must equal the expected set. The others
 * pin selected messages and make sure that codes which merely resemble a row, or belong to the
 * HTTP status fallback, map to nothing.
 */
#include "api/backend_errors.hpp"

#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace varn {
namespace {

// The backend's 28 codes, written out here rather than read back from the table under test.
TEST(BackendErrors, EveryCodeMapsToItsOwnRow) {
  // A change to the table has to be repeated here by hand, otherwise this test fails; that makes
  // an accidental edit of a text or flag visible.
  const struct {
    const char* code;
    const char* message;
    bool recoverable;
  } rows[] = {
      {"ACCOUNT_ALREADY_HAS_MICROSOFT", "К аккаунту уже привязан другой Microsoft. Сначала отвяжите его.", false},
      {"ACCOUNT_UNAVAILABLE", "Аккаунт заблокирован или отключён.", false},
      {"ALREADY_EXISTS", "Имя игрока или email уже заняты.", false},
      {"AUTH_BUSY", "Слишком много попыток. Повторите позже.", true},
      {"CHAT_UNAVAILABLE",
       "Написать нельзя: вы больше не друзья или общение ограничено. Отправьте запрос в друзья снова.", false},
      {"DB_CONFLICT_RETRY", "Сервер был занят параллельной операцией. Повторите попытку.", true},
      {"DEVICE_LIMIT", "Достигнут лимит устройств. Отзовите старое устройство в настройках.", false},
      {"DEVICE_NOT_TRUSTED", "Новое устройство. Введите код из письма, отправленного на email аккаунта.", false},
      {"EMAIL_ALREADY_VERIFIED", "Email уже подтверждён.", false},
      {"EMAIL_NOT_VERIFIED", "Подтвердите email, чтобы играть на серверах проекта.", false},
      {"FRIEND_REQUEST_EXISTS", "Запрос в друзья уже отправлен или вы уже друзья.", false},
      {"LAUNCHER_UPDATE_REQUIRED", "Эта версия лаунчера устарела. Установите новую версию, чтобы играть.", false},
      {"MAINTENANCE", "Проект на техническом обслуживании.", true},
      {"MICROSOFT_ALREADY_LINKED", "Этот аккаунт Microsoft уже привязан к другому игроку проекта.", false},
      {"MICROSOFT_NOT_LINKED",
       "Этот аккаунт Microsoft ещё не привязан. Войдите в аккаунт проекта и привяжите Microsoft в настройках.", false},
      {"MICROSOFT_UNAVAILABLE", "Вход через Microsoft отключён на сервере проекта.", false},
      {"MINECRAFT_NOT_OWNED", "На этом аккаунте Microsoft нет лицензии Minecraft: Java Edition.", false},
      {"MINECRAFT_SERVICES_UNAVAILABLE", "Сервисы Minecraft недоступны. Повторите позже.", true},
      {"MINECRAFT_TOKEN_INVALID", "Сессия Microsoft истекла. Войдите снова.", false},
      {"PASSWORD_CHANGED_CONCURRENTLY", "Пароль уже изменён. Войдите снова.", false},
      {"PASSWORD_INVALID", "Пароль должен содержать от 12 символов.", false},
      {"PASSWORD_WRONG", "Текущий пароль указан неверно.", false},
      {"PROFILE_INVALID", "Проверьте имя игрока и email.", false},
      {"RATE_LIMITED", "Слишком много попыток. Повторите позже.", true},
      {"REGISTRATION_DISABLED", "Регистрация сейчас закрыта.", false},
      {"SKIN_INVALID", "Скин должен быть PNG 64\u00d764 или 64\u00d732 до 32 КБ.", false},
      {"SOCIAL_UNAVAILABLE", "Это действие недоступно для выбранного игрока.", false},
      {"TOKEN_INVALID", "Код неверный, уже использован или истёк. Запросите новый.", false},
  };
  // Guards the list itself, so that a row dropped from it is noticed at once.
  ASSERT_EQ(std::size(rows), 28u);
  std::set<std::string> expected_codes;
  for (const auto& row : rows) {
    // Names the code in the failure output of each assertion in this pass, which is why they
    // stream nothing themselves.
    SCOPED_TRACE(row.code);
    expected_codes.insert(row.code);
    auto error = map_api_error_code(row.code);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, row.code);
    EXPECT_EQ(error->message, row.message);
    EXPECT_EQ(error->recoverable, row.recoverable);
  }
  // No row beyond these.
  std::set<std::string> table_codes;
  // The loop above would not notice an extra row in the table; comparing the two sets does, and
  // its failure output shows the codes that differ.
  for (const auto& row : backend_error_codes()) table_codes.insert(std::string(row.code));
  EXPECT_EQ(table_codes, expected_codes);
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
  // The lookup neither folds case nor trims, so a changed case, an added space or newline and a
  // missing last letter all miss. The empty code lands on the first row in the search and is
  // turned away by the equality check. AUTH_REQUIRED, ACCESS_DENIED, CONFLICT and
  // RESOURCE_NOT_FOUND are codes that the API client derives from a status, so a reply body naming
  // one of them must not count as a known code.
  for (const char* code : {"rate_limited", "RATE_LIMITED ", " RATE_LIMITED", "RATE_LIMITE", "", "AUTH_REQUIRED",
                           "ACCESS_DENIED", "CONFLICT", "RESOURCE_NOT_FOUND", "TOKEN_INVALID\n"}) {
    EXPECT_FALSE(map_api_error_code(code)) << '"' << code << '"';
  }
}

}  // namespace
}  // namespace varn
