/*
 * Covers the input rules as plain functions, then the two commands end to end against the
 * harness's fake server. The command tests compare three places that must agree: the returned
 * user, the requests the server recorded, and the session in storage or memory. Several also look
 * at what must not change after a refusal, such as the existing session or the absent device
 * secret. The device test goes through `verify_account_code` as well, since a mailed code stands
 * between the refused and the accepted sign-in.
 */
#include "auth/project_sign_in.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/password_codes.hpp"
#include "auth/testing/auth_harness.hpp"

namespace varn {
namespace {

using auth_testing::AuthHarness;

SecretString secret(std::string text) { return SecretString(std::move(text)); }

TEST(SignInInput, RulesCountUtf8BytesAndTrimOnlyForTheBlankTest) {
  // "ж" is two bytes in UTF-8, so 127 of them make exactly the 254-byte limit although they are
  // only 127 characters.
  const std::string cyrillic_127 = [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += "ж";
    return s;
  }();
  struct Case {
    const char* name;
    std::string identifier;
    std::string password;
    bool ok;
  };
  // The blank row ends in U+3000, so the blank test has to know Unicode white space, not just
  // ASCII. The 255-byte row would fit if it were trimmed first; its refusal shows that the limit
  // counts the raw input.
  const std::vector<Case> cases = {
      {"blank identifier", " \t\n\u3000", "pw", false},
      {"spaces around a name", " steve ", "pw", true},
      {"254 bytes of Cyrillic", cyrillic_127, "pw", true},
      {"255 bytes, shorter once trimmed", cyrillic_127 + " ", "pw", false},
      {"password of 1 byte", "steve", "p", true},
      {"password of 256 bytes", "steve", std::string(256, 'p'), true},
      {"empty password", "steve", "", false},
      {"password of 257 bytes", "steve", std::string(257, 'p'), false},
  };
  for (const auto& c : cases) {
    auto result = check_sign_in_input(c.identifier, c.password);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().code, "AUTH_INPUT_INVALID");
      EXPECT_EQ(result.error().message, "Укажите username/email и password допустимой длины.");
    }
  }
}

TEST(SignInInput, RegistrationRules) {
  const std::string good_password(12, 'p');
  struct Case {
    const char* name;
    std::string username, email, password;
    bool ok;
  };
  // Apart from the value under test, each row uses valid input, with "a@" as a minimal accepted
  // email. The Cyrillic name is 4 bytes long, within 3 to 16, so the character rule is what
  // refuses it. The long email is 254 + 1 = 255 bytes, and six Cyrillic letters are 12 bytes
  // against eleven ASCII ones at 11.
  const std::vector<Case> cases = {
      {"name of 2", "ab", "a@", good_password, false},
      {"name of 3", "abc", "a@", good_password, true},
      {"name of 16", std::string(16, 'a'), "a@", good_password, true},
      {"name of 17", std::string(17, 'a'), "a@", good_password, false},
      {"name with hyphen", "ab-c", "a@", good_password, false},
      {"name with space", "ab c", "a@", good_password, false},
      {"name with Cyrillic", "abж", "a@", good_password, false},
      {"underscore and digits", "a_1", "a@", good_password, true},
      {"empty email", "abc", "", good_password, false},
      {"email without at", "abc", "a.example", good_password, false},
      {"email of 255 bytes", "abc", std::string(254, 'a') + "@", good_password, false},
      {"spaces around email", "abc", " a@b ", good_password, true},
      {"six Cyrillic letters", "abc", "a@", "жжжжжж", true},
      {"eleven ASCII", "abc", "a@", std::string(11, 'p'), false},
  };
  for (const auto& c : cases) {
    auto result = check_registration_input(c.username, c.email, c.password);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().message, "Username: 3–16 букв/цифр/_. Укажите email и password от 12 символов.");
    }
  }
}

class ProjectSignInTest : public ::testing::Test {
 protected:
  Result<Json> sign_in(std::string identifier, std::string password) {
    return h.run(authenticate_project(*h.store, h.ops, secret(std::move(identifier)), secret(std::move(password))));
  }
  // The field values are arbitrary; the tests only ask whether a last crash is present.
  void set_crash() { set_last_crash(h.ops, LastCrash{"k", CrashPreview{"c", "b", 1, 0, "r"}}); }

  AuthHarness h;
};

TEST_F(ProjectSignInTest, SignInStoresTheSessionAndSendsDeviceFirst) {
  h.add_player();
  set_crash();
  auto user = sign_in(" steve", "correct horse battery");
  ASSERT_FALSE(user);  // the identifier goes out untrimmed, and the fake knows no " steve"
  EXPECT_EQ(user.error().code, "AUTH_REQUIRED");
  // The crash is gone although this sign-in failed, because the command clears it before doing
  // anything else.
  EXPECT_FALSE(last_crash(h.ops));

  // The same account is now reached by its email address instead of its user name.
  user = sign_in("steve@example.test", "correct horse battery");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(write_json(*user),
            R"({"id":"id-steve","username":"steve","minecraft_uuid":"mc-id-steve","rank":"player","balance":100,"email_verified":true,"account_type":"offline"})");
  const auto logins = h.server.requests_to("/api/v1/auth/login");
  // The failed attempt was sent too, so the successful request is at index 1.
  ASSERT_EQ(logins.size(), 2u);
  // The fingerprint varies, so the body is checked in two pieces around it: the opening here, and
  // everything after the fingerprint next.
  EXPECT_TRUE(logins[1].body.starts_with(R"({"device":{"fingerprint":")")) << logins[1].body;
  EXPECT_NE(logins[1].body.find(R"("name":"Linux Launcher","os":"Linux x64"},"identifier":"steve@example.test","password":"correct horse battery"})"),
            std::string::npos)
      << logins[1].body;
  // A sign-in authenticates by its body alone and carries no bearer token.
  EXPECT_EQ(logins[1].header_count("authorization"), 0u);
  EXPECT_NE(h.stored_session()->find(R"("access_token":"access-1")"), std::string::npos);
  // Two attempts but one signal: the refused sign-in must not announce a session change.
  EXPECT_EQ(h.signals(), 1u);
}

TEST_F(ProjectSignInTest, RefusedInputSendsNothingAndMakesNoDeviceSecret) {
  set_crash();
  auto user = sign_in("   ", "pw");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().code, "AUTH_INPUT_INVALID");
  // A two-character name is one short of the minimum; the email and the 12-byte password are
  // valid, so the name alone causes the refusal.
  auto registered = h.run(register_project(*h.store, h.ops, "ab", "a@", secret(std::string(12, 'p'))));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().code, "AUTH_INPUT_INVALID");
  EXPECT_TRUE(h.server.journal().empty());
  // The device secret's file must not appear, which holds only while validation comes before
  // `device_registration()`.
  EXPECT_FALSE(std::filesystem::exists(h.secrets() / "device.bin"));
  EXPECT_FALSE(last_crash(h.ops));
}

TEST_F(ProjectSignInTest, UntrustedDeviceIsConfirmedByMailedCodeThenSignsIn) {
  h.accounts.add_account(auth_testing::FakeAccount{"id-alex", "alex", "alex@example.test", "alex password 1", true, {}, {}});
  h.add_player();
  // Establishes a session for another account, so the refusal below has something it could wrongly
  // overwrite.
  ASSERT_TRUE(sign_in("steve", "correct horse battery"));
  const auto before = h.stored_session();

  auto refused = sign_in("alex", "alex password 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "DEVICE_NOT_TRUSTED");
  // Both copies of the session, stored and in memory, must still be the first account's after the
  // refusal.
  EXPECT_EQ(h.stored_session(), before);
  EXPECT_EQ(h.session_in_memory()->access_token.view(), "access-1");

  // The code arrives as pasted from a mail, broken over two lines.
  std::string pasted = h.accounts.mailed_code;
  // The line break goes in after 20 characters and a space at the end; `check_email_code` has to
  // restore the original code before it is sent.
  pasted.insert(20, "\r\n");
  pasted += " ";
  ASSERT_TRUE(h.run(verify_account_code(h.api, CodePurpose::device, secret(pasted))));
  // Confirming the code does not sign in by itself, so the full sign-in is repeated with the same
  // credentials.
  auto user = sign_in("alex", "alex password 1");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ((*user)["username"], "alex");

  const auto logins = h.server.requests_to("/api/v1/auth/login");
  // In order: the first account, the refused attempt and the accepted retry. Indexes 1 and 2 are
  // thus the same user before and after confirmation.
  ASSERT_EQ(logins.size(), 3u);
  // The device secret is made once, so every sign-in carries the same fingerprint.
  auto fingerprint = [](const auth_testing::RecordedRequest& r) {
    return nlohmann::json::parse(r.body)["device"]["fingerprint"].get<std::string>();
  };
  EXPECT_EQ(fingerprint(logins[1]), fingerprint(logins[2]));
  EXPECT_EQ(fingerprint(logins[0]).size(), 64u);
}

TEST_F(ProjectSignInTest, RegistrationSignsInAndDuplicatesAreRefused) {
  auto user = h.run(register_project(*h.store, h.ops, "new_player", " np@example.test ", secret("long enough pw")));
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ((*user)["username"], "new_player");
  const auto requests = h.server.requests_to("/api/v1/auth/register");
  ASSERT_EQ(requests.size(), 1u);
  // The leading "}" closes the device object, so this also fixes the order device, email,
  // password, username. The spaces around the email are sent as typed.
  EXPECT_NE(requests[0].body.find(R"(},"email":" np@example.test ","password":"long enough pw","username":"new_player"})"),
            std::string::npos)
      << requests[0].body;
  // Only the user name repeats; the email is different, so the name is what makes it a duplicate.
  auto again = h.run(register_project(*h.store, h.ops, "new_player", "x@y", secret("long enough pw")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "ALREADY_EXISTS");
  // The refused registration leaves the session from the first one in place.
  EXPECT_EQ(h.session_in_memory()->access_token.view(), "access-1");
}

TEST_F(ProjectSignInTest, SecondSignInWaitsForTheAuthLock) {
  h.add_player();
  // The harness is passed as a parameter instead of being captured: parameters are copied into the
  // coroutine frame, while captures stay in the lambda object and can dangle once that temporary
  // is gone.
  auto order = h.run([](AuthHarness& harness) -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    // Hold the lock as another sign-in would; the command must not reach the network meanwhile.
    std::optional<AuthLockGuard> held(co_await harness.store->lock_auth());
    auto pending = asio::co_spawn(executor,
                                  authenticate_project(*harness.store, harness.ops, secret("steve"),
                                                       secret("correct horse battery")),
                                  asio::use_awaitable);
    for (int i = 0; i < 50; ++i) co_await asio::post(executor, asio::use_awaitable);
    std::vector<std::string> seen{std::to_string(harness.server.journal().size())};
    // Must come before awaiting `pending`: the command needs this lock, so waiting for it while
    // holding the lock would never finish.
    held.reset();
    auto user = co_await std::move(pending);
    // A failure records its error code, so the final comparison shows why the sign-in was refused.
    seen.push_back(user ? "signed in" : user.error().code);
    co_return seen;
  }(h));
  EXPECT_EQ(order, (std::vector<std::string>{"0", "signed in"}));
}

}  // namespace
}  // namespace varn
