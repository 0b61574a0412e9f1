/*
 * Turns an error code sent by the backend into a launcher error with a Russian message and a retry
 * flag. The rows sit in one constant table sorted by code, and map_api_error_code finds a row by
 * binary search, so the sorting is a precondition that is checked at compile time. An unknown code
 * gives nullopt and creates no error.
 */
#include "api/backend_errors.hpp"

#include <algorithm>
#include <array>

namespace varn {
namespace {

// A new row goes at its place in byte order, not at the end. The flag says whether repeating the
// same action later may succeed, as with RATE_LIMITED but not with PASSWORD_WRONG.
constexpr std::array kBackendErrorCodes = std::to_array<BackendErrorCode>({
    {"ACCOUNT_ALREADY_HAS_MICROSOFT", "К аккаунту уже привязан другой Microsoft. Сначала отвяжите его.", false},
    {"ACCOUNT_UNAVAILABLE", "Аккаунт заблокирован или отключён.", false},
    {"ALREADY_EXISTS", "Имя игрока или email уже заняты.", false},
    {"AUTH_BUSY", "Слишком много попыток. Повторите позже.", true},
    {"CHAT_UNAVAILABLE", "Написать нельзя: вы больше не друзья или общение ограничено. Отправьте запрос в друзья снова.", false},
    {"DB_CONFLICT_RETRY", "Сервер был занят параллельной операцией. Повторите попытку.", true},
    {"DEVICE_LIMIT", "Достигнут лимит устройств. Отзовите старое устройство в настройках.", false},
    {"DEVICE_NOT_TRUSTED", "Новое устройство. Введите код из письма, отправленного на email аккаунта.", false},
    {"EMAIL_ALREADY_VERIFIED", "Email уже подтверждён.", false},
    {"EMAIL_NOT_VERIFIED", "Подтвердите email, чтобы играть на серверах проекта.", false},
    {"FRIEND_REQUEST_EXISTS", "Запрос в друзья уже отправлен или вы уже друзья.", false},
    {"LAUNCHER_UPDATE_REQUIRED", "Эта версия лаунчера устарела. Установите новую версию, чтобы играть.", false},
    {"MAINTENANCE", "Проект на техническом обслуживании.", true},
    {"MICROSOFT_ALREADY_LINKED", "Этот аккаунт Microsoft уже привязан к другому игроку проекта.", false},
    {"MICROSOFT_NOT_LINKED", "Этот аккаунт Microsoft ещё не привязан. Войдите в аккаунт проекта и привяжите Microsoft в настройках.", false},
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
    {"SKIN_INVALID", "Скин должен быть PNG 64×64 или 64×32 до 32 КБ.", false},
    {"SOCIAL_UNAVAILABLE", "Это действие недоступно для выбранного игрока.", false},
    {"TOKEN_INVALID", "Код неверный, уже использован или истёк. Запросите новый.", false},
});

// Uses the same comparison as the lookup. A misplaced row stops the build here; otherwise the
// binary search could miss codes that are present.
static_assert(std::is_sorted(kBackendErrorCodes.begin(), kBackendErrorCodes.end(),
                             [](const BackendErrorCode& a, const BackendErrorCode& b) { return a.code < b.code; }));

}  // namespace

// The span refers to static storage, so it stays valid for the whole run.
std::span<const BackendErrorCode> backend_error_codes() { return kBackendErrorCodes; }

std::optional<LauncherError> map_api_error_code(std::string_view code) {
  // Finds the first row that is not less than the code. "RATE_LIMITE" lands on RATE_LIMITED, and
  // "TOKEN_INVALID\n" lands past the last row.
  const auto found = std::lower_bound(kBackendErrorCodes.begin(), kBackendErrorCodes.end(), code,
                                      [](const BackendErrorCode& row, std::string_view key) { return row.code < key; });
  // Hence both checks: the end test must come first, because end() cannot be dereferenced, and the
  // equality turns away mere neighbours.
  if (found == kBackendErrorCodes.end() || found->code != code) return std::nullopt;
  if (found->recoverable) return launcher_error_recoverable(found->code, found->message);
  return launcher_error_new(found->code, found->message);
}

}  // namespace varn
