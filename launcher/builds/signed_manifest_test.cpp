/*
 * Tests the path from a signed body to a verified manifest, and the error each kind of damage
 * produces. A fixture holds a signing key, a manifest builder and the policy as editable JSON; a
 * test changes that JSON or the body and then calls verify, which loads the policy afresh and uses
 * a fixed clock. The largest test is a table in which each row spoils one step, so the expected
 * code also shows which check ran first. Further tests cover the hash, the size cap, the sequence
 * floor, the fault mapping and whether the forged signatures are flawed only where intended.
 */
#include "builds/signed_manifest.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/crypto.hpp"
#include "testkit/build_signer.hpp"

namespace varn {
namespace {

using testkit::BuildBuilder;
using testkit::RecordForm;
using testkit::TestSigningKey;

// A fixed reading, 1700003600, so the time rule gives the same answer whenever the tests run.
constexpr std::int64_t kNow = 1700000000 + 3600;

// The two wordings share one code, so the message is what tells a signature that does not decode
// to 64 bytes from one that decodes but does not verify.
constexpr std::string_view kSignatureInvalid = "Подпись manifest недействительна.";
constexpr std::string_view kSignatureRefused = "Подпись manifest недействительна. Установка запрещена.";

// Borrows the text without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string b64(std::span<const std::uint8_t> bytes) { return base64_encode(bytes); }
std::string b64(std::string_view text) { return base64_encode(bytes_of(text)); }

// 32 bytes that are not the encoding of any curve point.
std::string not_a_point_base64() {
  std::array<std::uint8_t, 32> candidate{};
  // Only the lowest byte varies, so the little-endian y is the counter itself. The search starts
  // at 2 because 0 and 1 both encode points, and it ends before 255 so that the 8-bit counter
  // cannot wrap.
  for (std::uint8_t y = 2; y < 255; ++y) {
    candidate[0] = y;
    if (!ed25519_point_decodes(candidate)) return b64(candidate);
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value must still be
  // returned.
  ADD_FAILURE() << "no candidate";
  return "";
}

class SignedManifestTest : public ::testing::Test {
 protected:
  // The fixed seed gives the same key on each run. The policy is built in the constructor body,
  // when both the key and the builder exist.
  SignedManifestTest() : key_(TestSigningKey::from_seed("release-2024", testkit::Ed25519Seed{1, 2, 3})) {
    policy_json_ = builder_.policy(key_);
  }

  // Loads the policy from policy_json_ on each call, so an edit made by a test takes effect at its
  // next verify. EXPECT is used because ASSERT cannot appear in a function that returns a value;
  // after a failed load an empty policy lets the test run on.
  Policy policy() const {
    auto loaded = load_policy(write_json(policy_json_));
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(Policy{});
  }

  Result<VerifiedManifest> verify(std::string_view body, std::uint64_t floor = 0) const {
    return verify_signed_manifest_at(body, policy(), floor, kNow);
  }

  // The ASSERT keeps error() from being called on a success, but it leaves this helper only; the
  // calling test continues. The last check requires these errors to be non-recoverable.
  void expect_error(const Result<VerifiedManifest>& result, std::string_view code, std::string_view message) const {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
    EXPECT_FALSE(result.error().recoverable);
  }

  TestSigningKey key_;
  BuildBuilder builder_;
  Json policy_json_;
};

// Runs the four pairings of object and array form for envelope and payload. The manifest must come
// out equal each time, while the hash is compared with the payload text of that pairing, since it
// covers the bytes and not their meaning.
TEST_F(SignedManifestTest, AcceptsEveryFormAndHashesTheSignedBytes) {
  const BuildManifest expected = read_build_manifest(builder_.payload()).value();
  for (auto envelope_form : {RecordForm::object, RecordForm::array}) {
    for (auto payload_form : {RecordForm::object, RecordForm::array}) {
      const std::string payload = builder_.payload(payload_form);
      auto verified = verify(testkit::signed_envelope(key_, payload, envelope_form));
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->manifest(), expected);
      EXPECT_EQ(verified->manifest_sha256(), hex_lower(sha256(payload)));
    }
  }
}

TEST_F(SignedManifestTest, HashDependsOnPayloadAloneNotOnKeyOrEnvelope) {
  const TestSigningKey other = TestSigningKey::generate("backup-key");
  // Both keys are now in the trust store, so either envelope can verify under the same policy.
  policy_json_["manifest_public_keys"][other.key_id()] = other.public_key_base64();
  const std::string payload = builder_.payload();
  auto first = verify(testkit::signed_envelope(key_, payload));
  // Key, envelope form and a trailing newline all differ from the first body; the payload bytes do
  // not, so the hashes must match.
  auto second = verify(testkit::signed_envelope(other, payload, RecordForm::array) + "\n");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->manifest_sha256(), second->manifest_sha256());
  EXPECT_EQ(first->manifest_sha256().size(), 64u);

  // Opening the envelope without reading a manifest must give back the signer's key name, the
  // payload byte for byte and the same hash.
  auto opened = open_signed_envelope(testkit::signed_envelope(other, payload), policy());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->key_id, "backup-key");
  EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), payload);
  EXPECT_EQ(opened->payload_sha256, first->manifest_sha256());
}

TEST_F(SignedManifestTest, BodySizeIsCappedBeforeAnythingIsRead) {
  std::string body = builder_.envelope(key_);
  body.append(100, ' ');  // trailing white space is allowed, and counts
  // The cap equals the body length including the 100 spaces, and the comparison refuses only what
  // is larger.
  policy_json_["max_manifest_bytes"] = body.size();
  EXPECT_TRUE(verify(body).has_value()) << "exactly the cap passes";

  // One byte less is enough to refuse the same, otherwise valid, body.
  policy_json_["max_manifest_bytes"] = body.size() - 1;
  expect_error(verify(body), "MANIFEST_TOO_LARGE", "Manifest превышает разрешённый размер.");
  // This text is not JSON, so a size error instead of INVALID_RESPONSE shows that the cap is
  // tested before parsing.
  expect_error(verify(std::string(body.size(), 'x')), "MANIFEST_TOO_LARGE", "Manifest превышает разрешённый размер.");
}

// Each row spoils one step of the envelope; rows follow the order the steps run in.
TEST_F(SignedManifestTest, EnvelopeRefusalsInStepOrder) {
  const std::string payload = builder_.payload();
  const std::string good_payload = b64(payload);
  const std::string good_signature = b64(key_.sign(payload));
  const std::string id = key_.key_id();
  // Despite its name this signs nothing: it puts a finished signature into an envelope beside the
  // good payload, so such rows differ in their signature alone.
  const auto sign = [&](std::span<const std::uint8_t> signature) { return testkit::envelope_text(id, good_payload, b64(signature)); };
  const std::string invalid_response = "Ответ не соответствует ожидаемому формату.";
  const std::string key_unknown = "Signing key не входит в встроенный trust store.";
  const std::string key_corrupt = "Встроенный Ed25519 public key повреждён.";
  const std::string encoding = "Manifest payload имеет неверное кодирование.";

  struct Row {
    std::string name;
    // Called with policy_json_ itself, so what a row writes there is the policy its body is judged
    // by.
    std::function<std::string(Json& policy)> body;  // may adjust the policy
    std::string code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"fourth member",
       [&](Json&) {
         // The three known members are all valid here; the extra one alone causes the refusal.
         return R"({"key_id":")" + id + R"(","payload":")" + good_payload + R"(","signature":")" + good_signature +
                R"(","comment":""})";
       },
       "INVALID_RESPONSE", invalid_response},
      {"key_id as a number",
       [&](Json&) { return R"({"key_id":1,"payload":")" + good_payload + R"(","signature":")" + good_signature + R"("})"; },
       "INVALID_RESPONSE", invalid_response},
      {"missing signature", [&](Json&) { return R"({"key_id":")" + id + R"(","payload":")" + good_payload + R"("})"; },
       "INVALID_RESPONSE", invalid_response},
      {"repeated payload",
       [&](Json&) {
         // The second payload is the good one, so a parser that let the last duplicate win would
         // accept this body.
         return R"({"key_id":")" + id + R"(","payload":"","payload":")" + good_payload + R"(","signature":")" +
                good_signature + R"("})";
       },
       "INVALID_RESPONSE", invalid_response},
      {"array of two strings", [&](Json&) { return write_json(Json::array({id, good_payload})); }, "INVALID_RESPONSE",
       invalid_response},
      {"array of four strings", [&](Json&) { return write_json(Json::array({id, good_payload, good_signature, ""})); },
       "INVALID_RESPONSE", invalid_response},
      {"trailing text", [&](Json&) { return testkit::envelope_text(id, good_payload, good_signature) + " {}"; },
       "INVALID_RESPONSE", invalid_response},
      {"empty trust store",
       [&](Json& p) {
         // The envelope is fully valid, so the lookup in the emptied store is what fails.
         p["manifest_public_keys"] = Json::object();
         return testkit::envelope_text(id, good_payload, good_signature);
       },
       "MANIFEST_KEY_UNKNOWN", key_unknown},
      {"key id in another case", [&](Json&) { return testkit::envelope_text("Release-2024", good_payload, good_signature); },
       "MANIFEST_KEY_UNKNOWN", key_unknown},
      // The key is settled first, so the broken payload is never looked at.
      {"unknown key with a payload that is not Base64",
       [&](Json&) { return testkit::envelope_text("other", "%%%", good_signature); }, "MANIFEST_KEY_UNKNOWN", key_unknown},
      {"trust-store key not Base64",
       [&](Json& p) {
         p["manifest_public_keys"][id] = "not base64!";
         // The payload is broken too, yet the key error is expected, because the stored key is
         // decoded before the payload.
         return testkit::envelope_text(id, "%%%", good_signature);
       },
       "MANIFEST_KEY_INVALID", key_corrupt},
      {"trust-store key of 31 bytes",
       [&](Json& p) {
         // These 31 bytes are valid Base64, so the length test refuses them and the code reports a
         // corrupt key, not a bad point.
         p["manifest_public_keys"][id] = b64(std::span(key_.public_key()).first(31));
         return testkit::envelope_text(id, good_payload, good_signature);
       },
       "MANIFEST_KEY_INVALID", key_corrupt},
      {"trust-store key of 33 bytes",
       [&](Json& p) {
         // The real key with a zero byte added: the first 32 bytes would work, so a decoder that
         // cut off the excess would hide the fault.
         std::vector<std::uint8_t> longer(key_.public_key().begin(), key_.public_key().end());
         longer.push_back(0);
         p["manifest_public_keys"][id] = b64(longer);
         return testkit::envelope_text(id, good_payload, good_signature);
       },
       "MANIFEST_KEY_INVALID", key_corrupt},
      {"trust-store key not a point",
       [&](Json& p) {
         // Has the right length and encoding, so it gets past the length test and fails at the
         // point test, with that step's own message.
         p["manifest_public_keys"][id] = not_a_point_base64();
         return testkit::envelope_text(id, good_payload, good_signature);
       },
       "MANIFEST_KEY_INVALID", "Неверный Ed25519 public key."},
      {"payload without padding",
       [&](Json&) {
         // A length of 1 modulo 3 needs two padding characters.
         std::string text = b64(std::string_view(payload).substr(0, payload.size() - payload.size() % 3 - 2));
         // For a payload of 100 bytes the cut above gives 100 - 1 - 2 = 97 = 3 * 32 + 1 bytes,
         // whose Base64 ends in two padding characters. The check makes sure there is something to
         // strip.
         EXPECT_EQ(text.back(), '=');
         while (text.back() == '=') text.pop_back();
         // The signature does not match the shortened payload either, but decoding fails before it
         // is looked at.
         return testkit::envelope_text(id, text, good_signature);
       },
       "MANIFEST_ENCODING_INVALID", encoding},
      {"payload with a line break",
       [&](Json&) { return testkit::envelope_text(id, good_payload.substr(0, 76) + "\n" + good_payload.substr(76), good_signature); },
       "MANIFEST_ENCODING_INVALID", encoding},
      {"payload in the URL-safe alphabet",
       [&](Json&) { return testkit::envelope_text(id, "-_-_" + good_payload, good_signature); },
       "MANIFEST_ENCODING_INVALID", encoding},
      {"signature not Base64", [&](Json&) { return testkit::envelope_text(id, good_payload, "***"); },
       "MANIFEST_SIGNATURE_INVALID", std::string(kSignatureInvalid)},
      {"signature of 63 bytes",
       [&](Json&) {
         // One byte short still encodes as valid Base64, so the row reaches the length test and
         // gets the shorter wording.
         auto signature = key_.sign(payload);
         signature.pop_back();
         return sign(signature);
       },
       "MANIFEST_SIGNATURE_INVALID",
       std::string(kSignatureInvalid)},
      {"signature of 65 bytes",
       [&](Json&) {
         // The first 64 bytes are a valid signature, so an excess byte must be refused and not cut
         // off.
         auto signature = key_.sign(payload);
         signature.push_back(0);
         return sign(signature);
       },
       "MANIFEST_SIGNATURE_INVALID", std::string(kSignatureInvalid)},
      {"signature by another key",
       [&](Json&) { return sign(TestSigningKey::generate(id).sign(payload)); }, "MANIFEST_SIGNATURE_INVALID",
       std::string(kSignatureRefused)},
      {"signature over the Base64 text", [&](Json&) { return sign(key_.sign(good_payload)); },
       "MANIFEST_SIGNATURE_INVALID", std::string(kSignatureRefused)},
      {"payload changed after signing",
       [&](Json&) {
         std::string changed = payload;
         // Changes one letter, so the text stays valid JSON and the signature alone can reveal it.
         // The payload must contain "forge"; otherwise find returns npos and the index is out of
         // range.
         changed[changed.find("forge")] = 'F';
         return testkit::envelope_text(id, b64(changed), good_signature);
       },
       "MANIFEST_SIGNATURE_INVALID", std::string(kSignatureRefused)},
      {"non-canonical S (S + L)", [&](Json&) { return sign(testkit::signature_with_s_plus_l(key_.sign(payload))); },
       "MANIFEST_SIGNATURE_INVALID", std::string(kSignatureRefused)},
      {"small-order R", [&](Json&) { return sign(key_.sign_with_small_order_r(bytes_of(payload))); },
       "MANIFEST_SIGNATURE_INVALID", std::string(kSignatureRefused)},
      {"small-order trust-store key",
       [&](Json& p) {
         // This key passes the point test, as the expected signature error shows, so the refusal
         // has to come from the strict verification.
         p["manifest_public_keys"][id] = testkit::small_order_public_key_base64();
         return sign(testkit::small_order_key_signature());
       },
       "MANIFEST_SIGNATURE_INVALID", std::string(kSignatureRefused)},
      // Unsigned text never reaches the manifest reader: garbage fails on its signature.
      {"garbage payload with a bad signature",
       [&](Json&) { return testkit::envelope_text(id, b64("not json"), good_signature); }, "MANIFEST_SIGNATURE_INVALID",
       std::string(kSignatureRefused)},
      {"signed payload that is not a manifest",
       [&](Json&) { return testkit::signed_envelope(key_, R"({"schema_version":1})"); }, "INVALID_RESPONSE",
       invalid_response},
      {"signed empty payload", [&](Json&) { return testkit::signed_envelope(key_, ""); }, "INVALID_RESPONSE",
       invalid_response},
      {"signed manifest breaking a rule",
       [&](Json&) {
         // A separate builder, so the shared one keeps its valid manifest. The envelope is signed
         // after the change, so the signature holds and the error comes from the manifest rules.
         BuildBuilder broken;
         broken.manifest()["loader"] = "Forge";
         return broken.envelope(key_);
       },
       "MANIFEST_STRUCTURE_INVALID", "Signed manifest не соответствует безопасной схеме launcher."},
  };
  const Json original_policy = policy_json_;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows may edit the policy, so each starts from the saved copy; without this the emptied trust
    // store would spoil the rows after it.
    policy_json_ = original_policy;
    // Must run before verify, which reads policy_json_ only when it is called.
    const std::string body = row.body(policy_json_);
    expect_error(verify(body), row.code, row.message);
  }
}

// The strictness rows must fail for their flaw alone: S + L keeps R and a clear top bit, and the
// small-order-R forgery satisfies [S]B = [k]A, so [S]B - [k]A is the identity, which is R.
TEST_F(SignedManifestTest, StrictnessForgeriesSatisfyTheEquation) {
  const std::string payload = builder_.payload();
  const auto signature = key_.sign(payload);
  const auto lifted = testkit::signature_with_s_plus_l(signature);
  EXPECT_TRUE(std::equal(signature.begin(), signature.begin() + 32, lifted.begin())) << "R unchanged";
  // A valid S is below L, so S + L is below 2L, a little over 2^253. It therefore leaves the top
  // bit of the last byte clear, and a check of that bit alone would not notice it.
  EXPECT_EQ(lifted[63] & 0x80, 0) << "top bit still clear";
  // The unchanged signature verifies, so adding L is the only reason for the refusal in the table.
  EXPECT_TRUE(verify(testkit::envelope_text(key_.key_id(), b64(payload), b64(signature))).has_value());

  // libsodium is called directly below and must be initialised first. It returns 1 if that was
  // already done, hence the test for 0 or more.
  ASSERT_GE(sodium_init(), 0);
  const auto forged = key_.sign_with_small_order_r(bytes_of(payload));
  std::array<std::uint8_t, 64> digest{};
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  // Ed25519 hashes R, the public key and the message in this order to get k; R is the first half
  // of the signature.
  crypto_hash_sha512_update(&state, forged.data(), 32);
  crypto_hash_sha512_update(&state, key_.public_key().data(), 32);
  crypto_hash_sha512_update(&state, bytes_of(payload).data(), payload.size());
  crypto_hash_sha512_final(&state, digest.data());
  std::array<std::uint8_t, 32> k{}, s_b{}, k_a{};
  // Brings the 64-byte digest down to a 32-byte scalar modulo L, the form the multiplications
  // take.
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
  // The second half of the signature is S. The noclamp variants use the scalars as they are;
  // clamping would change bits and the two sides would no longer be comparable.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(s_b.data(), forged.data() + 32), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), key_.public_key().data()), 0);
  // With R as the identity, equal sides mean the signature equation holds, so a verifier that
  // tested the equation alone would accept this forgery.
  EXPECT_EQ(s_b, k_a);
}

TEST_F(SignedManifestTest, SequenceFloorIsPassedToTheRules) {
  const std::string body = builder_.envelope(key_);
  // The floor is inclusive: the builder's manifest passes at 7 and is refused at 8.
  EXPECT_TRUE(verify(body, 7).has_value());
  expect_error(verify(body, 8), "MANIFEST_ROLLBACK_REJECTED", "Signed manifest пытается откатить защищённую сборку.");
  policy_json_["minimum_sequence"]["stable"] = 8;
  // The caller's floor is 0 here, so the refusal comes from the policy's own minimum for the
  // channel; either limit can reject a manifest.
  expect_error(verify(body, 0), "MANIFEST_ROLLBACK_REJECTED", "Signed manifest пытается откатить защищённую сборку.");
}

TEST_F(SignedManifestTest, BuiltInPolicyTrustsNoKey) {
  auto builtin = load_policy(builtin_policy_text());
  ASSERT_TRUE(builtin.has_value());
  // This variant reads the real clock, which does not matter here: the key lookup fails long
  // before the time rule.
  auto result = verify_signed_manifest(builder_.envelope(key_), *builtin, 0);
  expect_error(result, "MANIFEST_KEY_UNKNOWN", "Signing key не входит в встроенный trust store.");
}

TEST(SignedManifestErrors, EachFaultHasOneCodeAndWording) {
  // Lists all nine faults. Size, key and signature faults come in pairs that share a code, so a
  // code alone does not identify the fault.
  const std::pair<EnvelopeFault, std::string_view> codes[] = {
      {EnvelopeFault::body_too_large, "MANIFEST_TOO_LARGE"},
      {EnvelopeFault::unreadable, "INVALID_RESPONSE"},
      {EnvelopeFault::key_unknown, "MANIFEST_KEY_UNKNOWN"},
      {EnvelopeFault::key_encoding, "MANIFEST_KEY_INVALID"},
      {EnvelopeFault::key_not_a_point, "MANIFEST_KEY_INVALID"},
      {EnvelopeFault::payload_encoding, "MANIFEST_ENCODING_INVALID"},
      {EnvelopeFault::payload_too_large, "MANIFEST_TOO_LARGE"},
      {EnvelopeFault::signature_encoding, "MANIFEST_SIGNATURE_INVALID"},
      {EnvelopeFault::signature_invalid, "MANIFEST_SIGNATURE_INVALID"},
  };
  for (const auto& [fault, code] : codes) EXPECT_EQ(signed_manifest_error(fault).code, code);
  // Shares its code with body_too_large, so the wording is checked as well.
  EXPECT_EQ(signed_manifest_error(EnvelopeFault::payload_too_large).message, "Manifest payload слишком большой.");
  EXPECT_EQ(manifest_signature_error(false).message, kSignatureInvalid);
  EXPECT_EQ(manifest_signature_error(true).message, kSignatureRefused);
}

TEST(Sha256Hex, IsLowerCaseDigestOrder) {
  // The full digest of a known input fixes both the letter case and the order of the bytes.
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty span is valid input and gives the digest of zero bytes.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace varn
