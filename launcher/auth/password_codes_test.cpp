/*
 * Runs the code commands against the harness's fake server and checks both the result and the
 * requests that were sent. The request journal is the main evidence: an empty one shows that input
 * was refused locally, and its bodies and headers show what left the launcher. Because the journal
 * accumulates, `sign_in` and the table loop clear it before the calls they want counted. Tests
 * that need a code accepted first set `mailed_code` on the fake accounts.
 */
#include "auth/password_codes.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "auth/project_sign_in.hpp"
#include "auth/testing/auth_harness.hpp"

namespace varn {
namespace {

using auth_testing::AuthHarness;

// 40 letters plus "-_9" make 43 characters and include both permitted punctuation marks and a
// digit.
const std::string kCode = std::string(40, 'A') + "-_9";

SecretString secret(std::string text) { return SecretString(std::move(text)); }

TEST(EmailCode, WhiteSpaceIsRemovedEverywhereThenFortyThreeAllowedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The rows with a wrong character keep the length at 43, so only the character rule can refuse
  // them. The Cyrillic letter takes two bytes in UTF-8, hence `substr(2)`: 41 + 2 = 43.
  const std::vector<Case> cases = {
      {"as mailed", kCode, true},
      {"line break inside, space after", kCode.substr(0, 10) + "\n" + kCode.substr(10) + " ", true},
      {"no-break and ideographic spaces", "\u00a0" + kCode.substr(0, 5) + "\u3000" + kCode.substr(5), true},
      {"42 characters", kCode.substr(1), false},
      {"44 characters", kCode + "a", false},
      {"equals sign", kCode.substr(1) + "=", false},
      {"plus sign", kCode.substr(1) + "+", false},
      {"Cyrillic letter", kCode.substr(2) + "ж", false},
  };
  for (const auto& c : cases) {
    auto cleaned = check_email_code(c.text);
    EXPECT_EQ(cleaned.has_value(), c.ok) << c.name;
    if (cleaned) {
      // Every accepted row must reduce to the same code, which shows that white space is removed
      // rather than merely tolerated.
      EXPECT_EQ(cleaned->view(), kCode) << c.name;
    } else {
      EXPECT_EQ(cleaned.error().code, "TOKEN_INVALID");
      EXPECT_EQ(cleaned.error().message, "Код должен содержать 43 символа из письма.");
    }
  }
}

class PasswordCodesTest : public ::testing::Test {
 protected:
  // Signs in through the real command, then clears the journal so that index 0 is the first
  // request of the test itself. A failed ASSERT here returns only from this helper, not from the
  // calling test.
  void sign_in() {
    h.add_player();
    ASSERT_TRUE(h.run(authenticate_project(*h.store, h.ops, secret("steve"), secret("correct horse battery"))));
    h.server.clear_journal();
  }
  AuthHarness h;
};

TEST_F(PasswordCodesTest, ResetChoosesItsStepFromTheFieldsPresent) {
  h.accounts.mailed_code = kCode;
  struct Case {
    const char* name;
    std::optional<std::string> email;
    std::optional<std::string> code;
    std::optional<std::string> password;
    const char* outcome;  // "" for success
    const char* path;     // the one request sent, or nullptr
  };
  // The row with a bad code and a bad password pins the order of checks: the code's error wins.
  // The row of 43 "z" passes the local check, so its TOKEN_INVALID comes from the fake; the
  // expected path tells it apart from a local refusal with the same error code.
  const std::vector<Case> cases = {
      {"email only", "  a@b.c  ", {}, {}, "", "/api/v1/auth/password/reset/request"},
      {"code and password", {}, kCode, "new password!", "", "/api/v1/auth/password/reset"},
      {"nothing", {}, {}, {}, "AUTH_INPUT_INVALID", nullptr},
      {"email and code", "a@b.c", kCode, {}, "AUTH_INPUT_INVALID", nullptr},
      {"all three", "a@b.c", kCode, "new password!", "AUTH_INPUT_INVALID", nullptr},
      {"code without password", {}, kCode, {}, "AUTH_INPUT_INVALID", nullptr},
      {"empty email is present", "", {}, {}, "EMAIL_INVALID", nullptr},
      {"four characters with at", " a@bc ", {}, {}, "EMAIL_INVALID", nullptr},
      {"five characters without at", "abcde", {}, {}, "EMAIL_INVALID", nullptr},
      {"bad code and bad password", {}, "short", "short", "TOKEN_INVALID", nullptr},
      {"good code, eleven characters", {}, kCode, std::string(11, 'p'), "PASSWORD_INVALID", nullptr},
      {"code the backend does not know", {}, std::string(43, 'z'), "new password!", "TOKEN_INVALID",
       "/api/v1/auth/password/reset"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the count below covers that row's request alone.
    h.server.clear_journal();
    // Built anew for each row because the command consumes its secrets; an empty optional in the
    // row stays empty here.
    std::optional<SecretString> code, password;
    if (c.code) code = secret(*c.code);
    if (c.password) password = secret(*c.password);
    auto result = h.run(password_reset(h.api, c.email, std::move(code), std::move(password)));
    if (*c.outcome == '\0') {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_TRUE(result->is_null());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().code, c.outcome) << c.name;
    }
    const auto journal = h.server.journal();
    // This must be an ASSERT: `journal[0]` is read next and would be out of range if nothing had
    // been sent.
    ASSERT_EQ(journal.size(), c.path ? 1u : 0u) << c.name;
    if (c.path) {
      EXPECT_EQ(journal[0].path, c.path) << c.name;
    }
  }
}

TEST_F(PasswordCodesTest, ResetBodiesAreTrimmedAndOrdered) {
  h.accounts.mailed_code = kCode;
  ASSERT_TRUE(h.run(password_reset(h.api, std::string(" a@b.c\t"), std::nullopt, std::nullopt)));
  // The newline after the code must not reach the body; the password is sent exactly as given.
  ASSERT_TRUE(h.run(password_reset(h.api, std::nullopt, secret(kCode + "\n"), secret("new password!"))));
  const auto journal = h.server.journal();
  ASSERT_EQ(journal.size(), 2u);
  // Bodies are compared as whole strings, so key order and stray fields count as well as values.
  EXPECT_EQ(journal[0].body, R"({"email":"a@b.c"})");
  EXPECT_EQ(journal[1].body, R"({"password":"new password!","token":")" + kCode + R"("})");
  EXPECT_EQ(journal[1].header_count("authorization"), 0u);
}

TEST_F(PasswordCodesTest, ChangePasswordChecksLengthsBeforeAnySessionWork) {
  struct Case {
    const char* name;
    std::string current, next;
  };
  // Each row breaks one limit by a single byte or by being empty: 257 against a maximum of 256, 11
  // against a minimum of 12. Nobody is signed in, so getting PASSWORD_INVALID rather than
  // AUTH_REQUIRED proves that lengths are checked first.
  const Case cases[] = {
      {"empty current", "", "long enough new"},
      {"current of 257", std::string(257, 'c'), "long enough new"},
      {"new of 11", "current", std::string(11, 'n')},
      {"new of 257", "current", std::string(257, 'n')},
  };
  for (const auto& c : cases) {
    auto result = h.run(change_password(*h.store, secret(c.current), secret(c.next)));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, "PASSWORD_INVALID") << c.name;
    EXPECT_EQ(result.error().message, "Новый пароль должен содержать от 12 символов.") << c.name;
  }
  // With acceptable lengths the same signed-out store now reaches the token lookup and fails
  // there.
  auto signed_out = h.run(change_password(*h.store, secret("current"), secret("long enough new")));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "AUTH_REQUIRED");
  auto resend = h.run(resend_email_verification(*h.store));
  ASSERT_FALSE(resend);
  EXPECT_EQ(resend.error().code, "AUTH_REQUIRED");
  // Covers every call in this test, the resend included: none of them may reach the server.
  EXPECT_TRUE(h.server.journal().empty());
}

TEST_F(PasswordCodesTest, SignedInCallsCarryTheBearerToken) {
  sign_in();
  // Passes the local length rules, so this refusal comes from the server and its request takes
  // journal index 0.
  auto wrong = h.run(change_password(*h.store, secret("not the password"), secret("long enough new")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "PASSWORD_WRONG");
  ASSERT_TRUE(h.run(change_password(*h.store, secret("correct horse battery"), secret("long enough new"))));
  EXPECT_EQ(h.accounts.account("steve").password, "long enough new");
  ASSERT_TRUE(h.run(resend_email_verification(*h.store)));
  const auto journal = h.server.journal();
  // The refused change, the accepted change and the resend, in that order; index 1 is therefore
  // the accepted one.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1].body, R"({"current_password":"correct horse battery","new_password":"long enough new"})");
  EXPECT_EQ(journal[1].header("authorization"), "Bearer access-1");
  EXPECT_EQ(journal[2].path, "/api/v1/me/email/verify/resend");
  EXPECT_EQ(journal[2].header("authorization"), "Bearer access-1");
}

TEST_F(PasswordCodesTest, VerifyCodeNeverSendsTheBearerToken) {
  // Signing in first gives the store a token, so the absent authorization header below is
  // meaningful.
  sign_in();
  h.accounts.mailed_code = kCode;
  // The leading space must be stripped; the body comparison in the loop expects the bare code for
  // both purposes.
  ASSERT_TRUE(h.run(verify_account_code(h.api, CodePurpose::email, secret(" " + kCode))));
  auto bad = h.run(verify_account_code(h.api, CodePurpose::device, secret(kCode)));
  ASSERT_FALSE(bad);  // no device waits for confirmation at the fake
  EXPECT_EQ(bad.error().code, "TOKEN_INVALID");
  const auto journal = h.server.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].path, "/api/v1/auth/email/verify");
  EXPECT_EQ(journal[1].path, "/api/v1/auth/device/verify");
  for (const auto& request : journal) {
    EXPECT_EQ(request.body, R"({"token":")" + kCode + R"("})");
    EXPECT_EQ(request.header_count("authorization"), 0u);
  }
}

}  // namespace
}  // namespace varn
