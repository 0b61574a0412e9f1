// Reads and writes every text that carries a password or token and looks for the secret in each
// block the heap gets back while it runs. The whole test binary's operator delete is replaced:
// while a scan is armed, every block is searched for the secret before it is freed. Operator new
// is replaced too, with malloc, so that free is its match under every allocator (a sanitizer's
// operator new is not malloc); string, vector and nlohmann storage all come through here.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "auth/account_records.hpp"
#include "auth/microsoft_flow.hpp"
#include "auth/microsoft_token_chain.hpp"
#include "base/json.hpp"
#include "core/protected_secrets.hpp"
#include "desktop/command_arguments.hpp"
#include "game/join_credential.hpp"
#include "testkit/private_keyring.hpp"
#include "testkit/temp_dir.hpp"

namespace {

// Three slices of the secret: a copy that was partly overwritten still shows one of them.
constexpr std::size_t kSlice = 16;
std::atomic<bool> g_armed{false};
const char* g_secret = nullptr;
std::size_t g_secret_size = 0;
std::atomic<std::size_t> g_hits{0};

bool holds_secret(const void* block, std::size_t size) {
  const std::size_t offsets[] = {0, (g_secret_size - kSlice) / 2, g_secret_size - kSlice};
  for (std::size_t offset : offsets) {
    if (memmem(block, size, g_secret + offset, kSlice) != nullptr) return true;
  }
  return false;
}

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return block;
  throw std::bad_alloc();
}

void scan_and_free(void* block) noexcept {
  if (block != nullptr && g_armed.load(std::memory_order_acquire)) {
    if (holds_secret(block, malloc_usable_size(block))) g_hits.fetch_add(1, std::memory_order_relaxed);
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void operator delete(void* block) noexcept { scan_and_free(block); }
void operator delete(void* block, std::size_t) noexcept { scan_and_free(block); }
void operator delete[](void* block) noexcept { scan_and_free(block); }
void operator delete[](void* block, std::size_t) noexcept { scan_and_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { scan_and_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { scan_and_free(block); }
void operator delete(void* block, std::align_val_t) noexcept { scan_and_free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { scan_and_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { scan_and_free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { scan_and_free(block); }

namespace varn {
namespace {

// Long enough to leave the inline buffer of a string and to make every buffer on the way grow
// several times; plain letters and digits, so its JSON form is the same bytes.
std::string make_secret() {
  std::string secret = "Zq";
  for (unsigned i = 0; secret.size() < 600; ++i) secret += std::to_string(i * 2654435761u % 1000003u) + "xK";
  return secret;
}

// Runs `work` with the scan armed and tells how many freed blocks held a slice of `secret`.
// What `work` is given and what it creates must be released inside it; the secret's own text
// is made before the scan and released after it.
std::size_t freed_blocks_holding(const std::string& secret, const std::function<void(std::string_view)>& work) {
  g_secret = secret.data();
  g_secret_size = secret.size();
  g_hits.store(0);
  g_armed.store(true, std::memory_order_release);
  work(secret);
  g_armed.store(false, std::memory_order_release);
  return g_hits.load();
}

// Texts are assembled in a wiped buffer, so building the input leaves nothing either.
SecretString text_of(std::initializer_list<std::string_view> pieces) {
  SecretString text;
  text.storage().reserve(4096);
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

struct ResidueCase {
  const char* name;
  std::function<void(std::string_view secret)> work;
};

std::string case_name(const ::testing::TestParamInfo<ResidueCase>& info) { return info.param.name; }
void PrintTo(const ResidueCase& c, std::ostream* out) { *out << c.name; }

class SecretResidue : public ::testing::TestWithParam<ResidueCase> {};

TEST(SecretResidueScan, SeesAPlainCopyFreedUnwiped) {
  const std::string secret = make_secret();
  const std::size_t hits = freed_blocks_holding(secret, [](std::string_view s) {
    std::string copy(s);
    copy += "x";  // grows once more: two freed blocks
    EXPECT_EQ(copy.size(), s.size() + 1);
  });
  EXPECT_GE(hits, 2u);
}

// The join-session reply at every ticket length from 40 to 600 bytes, in both of its shapes: the
// reader's token buffer and the tree grow through different sizes, so a copy left behind shows up
// at some lengths and not at others.
TEST(SecretResidueJoinReply, NoFreedBlockHoldsTheTicket) {
  const std::string whole = make_secret();
  const auto object_reply = [](std::string_view ticket) {
    return text_of({R"({"ticket":")", ticket, R"(","launch_session_id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b",)",
                    R"("expires_at":"2023-11-14T22:14:20Z","server":{"id":"0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b",)",
                    R"("host":"play.example.test","port":25565},"minecraft_uuid":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)",
                    R"("username":"Steve_01","note":{"hint":[1,2]}})"});
  };
  const auto array_reply = [](std::string_view ticket) {
    return text_of({R"([")", ticket, R"(","6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","2023-11-14T22:14:20Z",)",
                    R"(["0f8a3c2e-4b1d-4e6f-8a9b-1c2d3e4f5a6b","play.example.test",25565],)",
                    R"("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","Steve_01"])"});
  };
  const struct {
    const char* shape;
    std::function<SecretString(std::string_view)> reply;
  } shapes[] = {{"object", object_reply}, {"array", array_reply}};
  // Every ticket is made before the first scan and freed after the last: a plain copy freed
  // between two reads would leave its bytes in a block that a later read is handed again.
  std::vector<std::string> tickets;
  tickets.reserve(561);
  for (std::size_t length = 40; length <= 600; ++length) tickets.push_back(whole.substr(0, length));
  for (const auto& shape : shapes) {
    std::size_t blocks = 0;
    std::string lengths_with_residue;
    for (const std::string& ticket : tickets) {
      const std::size_t length = ticket.size();
      const std::size_t hits = freed_blocks_holding(ticket, [&](std::string_view s) {
        SecretString text = shape.reply(s);
        auto credential = deserialize_join_credential(text.view());
        ASSERT_TRUE(credential) << credential.error();
        EXPECT_TRUE(credential->ticket.view() == s);
      });
      if (hits != 0) {
        blocks += hits;
        lengths_with_residue += " " + std::to_string(length) + ":" + std::to_string(hits);
      }
    }
    EXPECT_EQ(blocks, 0u) << shape.shape << " reply; length:blocks" << lengths_with_residue;
  }
}

TEST_P(SecretResidue, NoFreedBlockHoldsTheSecret) {
  const std::string secret = make_secret();
  EXPECT_EQ(freed_blocks_holding(secret, GetParam().work), 0u);
}

const ResidueCase kCases[] = {
    {"SignInArgument",
     [](std::string_view s) {
       SecretString text = text_of({R"({"request":{"identifier":"steve","password":")", s,
                                    R"(","extra":{"k":[1,2],"k":"again"}}})"});
       CommandArguments args(text.view());
       auto request = read_login_request(args, "authenticate_project");
       ASSERT_TRUE(request) << request.error();
       EXPECT_TRUE(request->password.view() == s);
     }},
    {"RegisterArgumentAsArray",
     [](std::string_view s) {
       SecretString text = text_of({R"({"request":["steve","steve@example.test",")", s, R"("]})"});
       CommandArguments args(text.view());
       auto request = read_register_request(args, "register_project");
       ASSERT_TRUE(request) << request.error();
       EXPECT_TRUE(request->password.view() == s);
     }},
    {"PasswordResetArgument",
     [](std::string_view s) {
       SecretString text = text_of({R"({"request":{"email":"a@example.test","code":"123456","password":")", s, R"("}})"});
       CommandArguments args(text.view());
       auto request = read_reset_request(args, "password_reset");
       ASSERT_TRUE(request) << request.error();
       EXPECT_TRUE(request->password && request->password->view() == s);
     }},
    {"AuthResponseBody",
     [](std::string_view s) {
       SecretString text = text_of({R"({"user":{"id":"u1","username":"steve","minecraft_uuid":"m","rank":"r",)",
                                    R"("balance":5,"email_verified":true,"account_type":"project"},"access_token":")", s,
                                    R"(","refresh_token":"r-)", s, R"(","expires_in":3600,"session_id":"s1",)",
                                    R"("device_id":"d1","note":{"a":1,"a":2}})"});
       auto response = deserialize_auth_response(text.view());
       ASSERT_TRUE(response) << response.error().description;
       EXPECT_TRUE(response->access_token.view() == s);
     }},
    {"StoredSessionReadAndWritten",
     [](std::string_view s) {
       SecretString text = text_of({R"({"access_token":")", s, R"(","refresh_token":")", s,
                                    R"(","expires_at":1700003600,"session_id":"s1","device_id":"d1"})"});
       auto credentials = deserialize_credentials(text.view());
       ASSERT_TRUE(credentials) << credentials.error().description;
       WipedString written;
       serialize_credentials(*credentials, written);
       EXPECT_EQ(std::string_view(written), text.view());
     }},
    {"MicrosoftTokenReply",
     [](std::string_view s) {
       SecretString text = text_of({R"({"token_type":"Bearer","scope":"XboxLive.signin","expires_in":3600,)",
                                    R"("access_token":")", s, R"(","refresh_token":")", s, R"("})"});
       SecretJson reply = parse_microsoft_reply(text.view());
       const SecretJson* token = unique_member(reply, "access_token");
       ASSERT_NE(token, nullptr);
       EXPECT_TRUE(read_text_view(*token).value() == s);
     }},
    {"MicrosoftDeviceCodeReply",
     [](std::string_view s) {
       SecretString text = text_of({R"({"device_code":")", s,
                                    R"(","user_code":"AB-CD","verification_uri":"https://microsoft.com/link",)",
                                    R"("expires_in":900,"interval":5,"message":"Enter the code"})"});
       auto code = read_device_code(parse_microsoft_reply(text.view()));
       ASSERT_TRUE(code) << code.error().description;
       EXPECT_TRUE(code->device_code.view() == s);
     }},
    {"XboxAndXstsReplies",
     [](std::string_view s) {
       SecretString text = text_of({R"({"IssueInstant":"2024-01-01T00:00:00Z","Token":")", s,
                                    R"(","DisplayClaims":{"xui":[{"uhs":"UserHash42"}]}})"});
       SecretJson reply = parse_microsoft_reply(text.view());
       ASSERT_TRUE(reply.is_object());
       SecretJson copy = reply;  // a copy is released wiped too
       EXPECT_EQ(copy, reply);
     }},
    {"ChainRequestBodies",
     [](std::string_view s) {
       SecretString xbox = xbox_user_body(s);
       EXPECT_NE(xbox.view().find(s), std::string_view::npos);
       SecretString xsts = xsts_body(s);
       EXPECT_NE(xsts.view().find(s), std::string_view::npos);
       SecretString login = minecraft_login_body("UserHash42", s);
       EXPECT_NE(login.view().find(s), std::string_view::npos);
     }},
};

INSTANTIATE_TEST_SUITE_P(EveryRoad, SecretResidue, ::testing::ValuesIn(kCases), case_name);

// The protection key as the desktop's keyring hands it over: a key file of known bytes is moved
// into a private keyring, then every write and read fetches it from there.
TEST(SecretResidueKeyring, TheKeyReadFromTheKeyringIsWiped) {
  testkit::TempDir dir;
  const std::filesystem::path secrets = dir / "secrets";
  std::filesystem::create_directories(secrets);
  const std::string session = make_secret();
  const std::span<const std::uint8_t> session_bytes(reinterpret_cast<const std::uint8_t*>(session.data()),
                                                    session.size());
  // Made without a keyring, so the key file of earlier versions is there to be moved.
  ASSERT_TRUE(protected_secret_write(secrets, "session", session_bytes).has_value());
  const std::string key = testkit::read_text_file(dir / "keys" / "user.key");
  ASSERT_EQ(key.size(), 32u);

  testkit::PrivateKeyring keyring;
  ASSERT_TRUE(protected_secret_settle_key_store(secrets).has_value());
  ASSERT_EQ(protected_secret_key_store(), ProtectedSecretKeyStore::keyring);
  ASSERT_FALSE(std::filesystem::exists(dir / "keys" / "user.key"));
  const std::size_t hits = freed_blocks_holding(key, [&](std::string_view) {
    ASSERT_TRUE(protected_secret_write(secrets, "device", session_bytes).has_value());
    auto read = protected_secret_read(secrets, "session");
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE((*read)->view().size() == session.size());
  });
  EXPECT_EQ(hits, 0u);
}

}  // namespace
}  // namespace varn
