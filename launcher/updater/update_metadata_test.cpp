/*
 * Two table-driven suites check the verifier of signed update metadata and the parser of pinned
 * versions. For each metadata row a fresh release is built, one callback spoils it, and the reply
 * and the policy are then made from what is left and handed to the verifier. The result must be
 * either the release's own version or one exact, unrecoverable error. Rows that spoil two things
 * at once fix which check answers first. The version rows need no release: text goes in, and three
 * numbers or an error come out.
 */
#include "updater/update_metadata.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "testkit/build_signer.hpp"
#include "testkit/update_release.hpp"

namespace varn {
namespace {

using testkit::TestSigningKey;

// Used both in the record's url and in the approved source, so an unspoiled release passes the
// source check.
constexpr std::string_view kPackageOrigin = "https://cdn.varnolet.test";
// Many different rules answer with this one text, so a row expecting it proves which rule fired
// only by what it spoils.
constexpr std::string_view kPolicyRejected = "Обновление не соответствует version/platform/revision policy.";
constexpr std::string_view kInvalidResponse = "Ответ не соответствует ожидаемому формату.";
constexpr std::string_view kVersionForm = "Требуется pinned numeric SemVer major.minor.patch.";

// The span borrows the text. Passing a temporary, as in bytes_of(s.payload()), works only inside
// the same full expression.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Finds 32 bytes that have the right length for a key but decode to no curve point, trying 2, 3, 4
// and so on in the first byte with the rest zero. The bound stays below 255 because a uint8_t
// compared with <= 255 would wrap and never end the loop.
std::string not_a_point_base64() {
  std::array<std::uint8_t, 32> candidate{};
  for (std::uint8_t y = 2; y < 255; ++y) {
    candidate[0] = y;
    if (!ed25519_point_decodes(candidate)) return base64_encode(candidate);
  }
  return "";
}

// One release as the API would send it; a case spoils one thing before the reply is built.
struct Release {
  // A fixed seed gives the same key on every run, so a failing row can be repeated exactly.
  TestSigningKey key = TestSigningKey::from_seed("release-key", testkit::Ed25519Seed{7, 7});
  Json record = testkit::update_record(std::string(kPackageOrigin) + "/launcher/varnolet-0.1.2", "new launcher");
  Json policy = Json::object();
  // The lowest sequence accepted, itself included: the record's sequence is 5, so a floor of 5
  // passes and 6 is refused.
  std::uint64_t floor = 0;
  std::string current = "0.1.1";
  // When set, the reply body; otherwise the record signed by `key`.
  std::function<std::string(Release&)> body;

  Release() {
    // A complete policy that load_policy accepts, so a row has to change only the entry it is
    // about.
    policy["api_origin"] = "https://api.varnolet.test";
    policy["approved_sources"] = Json::array({Json{{"origin", std::string(kPackageOrigin)},
                                                   {"kinds", Json::array({"project_core"})},
                                                   {"official_project_url", std::string(kPackageOrigin) + "/p"},
                                                   {"owner_approval_reference", "approval 1"}}});
    policy["manifest_public_keys"] = Json{{key.key_id(), key.public_key_base64()}};
    policy["minimum_sequence"] = Json::object();
    // 4 MiB, well above the normal reply; the size rows replace it with a cap measured from the
    // reply itself.
    policy["max_manifest_bytes"] = 4194304;
    policy["max_file_bytes"] = 2147483648ULL;
    policy["max_build_bytes"] = 34359738368ULL;
    policy["max_files"] = 100000;
    policy["download_concurrency"] = 4;
    policy["microsoft_client_id"] = nullptr;
  }

  // Serialised afresh on each call, so a body must finish changing the record before it encodes
  // and signs, or the two would cover different texts.
  std::string payload() const { return write_json(record); }
  std::string reply() { return body ? body(*this) : testkit::signed_update_release(key, record); }

  // Runs one release through the verifier. The reply has to come first, since a body may still
  // change the policy, and the policy is turned into text only afterwards.
  Result<UpdateManifest> verify() {
    const std::string text = reply();  // may size the policy's cap to the reply
    auto loaded = load_policy(write_json(policy));
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. The
    // value_or below then keeps a policy that failed to load from being dereferenced.
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message);
    return verify_update_metadata(text, loaded.value_or(Policy{}), current, floor);
  }
};

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores; an empty message leaves the text unchecked.
struct MetadataCase {
  std::string name;
  std::function<void(Release&)> spoil;
  std::string code;     // empty: accepted
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const MetadataCase& value, std::ostream* out) { *out << value.name; }

class UpdateMetadataCases : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(UpdateMetadataCases, VerifiesInStepOrder) {
  Release release;
  GetParam().spoil(release);
  auto verified = release.verify();
  if (GetParam().code.empty()) {
    ASSERT_TRUE(verified.has_value()) << verified.error();
    // The version is kept as written, not normalised: the row with "01.0.0" expects "01.0.0" back.
    EXPECT_EQ(verified->version, release.record["version"].get<std::string>());
    return;
  }
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().code, GetParam().code);
  // Errors passed through from the source approval keep their own texts.
  if (!GetParam().message.empty()) {
    EXPECT_EQ(verified.error().message, GetParam().message);
  }
  // Holds for every refusal in the table, including those passed through from the source approval.
  EXPECT_FALSE(verified.error().recoverable);
}

// Takes both parts already encoded, so a row can damage either one while the key id still names
// the release's key.
std::string envelope_with(Release& r, std::string payload_b64, std::string signature_b64) {
  return testkit::envelope_text(r.key.key_id(), payload_b64, signature_b64);
}

// Signs first and then sets the cap to the finished length plus extra, so the limit is exact
// whatever the record holds. It works only because verify() reads the policy after the reply.
std::string sized_reply(Release& r, std::size_t extra) {
  std::string body = testkit::signed_update_release(r.key, r.record);
  r.policy["max_manifest_bytes"] = body.size() + extra;
  return body;
}

const MetadataCase kMetadataCases[] = {
    {"Valid", [](Release&) {}, "", ""},
    {"ArrayFormWithNullUpstream",
     [](Release& r) {
       // The record as a bare list: the nine values in the order items() gives them, then null in
       // the tenth place for the upstream checksum.
       r.body = [](Release& s) {
         Json array = Json::array();
         for (const auto& item : s.record.items()) array.push_back(item.value());
         array.push_back(nullptr);
         return testkit::signed_envelope(s.key, write_json(array));
       };
     },
     "", ""},
    {"ArrayFormOfNineValues",
     [](Release& r) {
       // The same list without the tenth value. An object may leave the upstream checksum out, as
       // the valid release does, but a list may not.
       r.body = [](Release& s) {
         Json array = Json::array();
         for (const auto& item : s.record.items()) array.push_back(item.value());
         return testkit::signed_envelope(s.key, write_json(array));
       };
     },
     "INVALID_RESPONSE", std::string(kInvalidResponse)},
    {"ReplyOfExactlyTheCap", [](Release& r) { r.body = [](Release& s) { return sized_reply(s, 0); }; }, "", ""},
    {"ReplyOneByteOverTheCap",
     [](Release& r) {
       r.body = [](Release& s) {
         std::string body = sized_reply(s, 0);
         // Overrides the cap just set: a reply of 900 bytes would meet a cap of 899.
         s.policy["max_manifest_bytes"] = body.size() - 1;
         return body;
       };
     },
     "UPDATE_METADATA_TOO_LARGE", "Update metadata превышает безопасный лимит."},
    {"EnvelopeNotJson", [](Release& r) { r.body = [](Release&) { return std::string("{\"key_id\":"); }; },
     "INVALID_RESPONSE", std::string(kInvalidResponse)},
    {"EmptyTrustStore", [](Release& r) { r.policy["manifest_public_keys"] = Json::object(); }, "UPDATE_KEY_UNKNOWN",
     "Update signing key не настроен владельцем."},
    {"KeyIdInOtherCase",
     [](Release& r) {
       // The same key bytes under an id that differs only in case; the envelope still says
       // "release-key", so the lookup must be exact.
       r.policy["manifest_public_keys"] = Json{{"Release-Key", r.key.public_key_base64()}};
     },
     "UPDATE_KEY_UNKNOWN", "Update signing key не настроен владельцем."},
    {"KeyOf31Bytes",
     [](Release& r) {
       // Good base64 of one byte too few, so the length is what gets refused.
       r.policy["manifest_public_keys"][r.key.key_id()] = base64_encode(std::vector<std::uint8_t>(31, 9));
     },
     "UPDATE_KEY_INVALID", "Update public key некорректен."},
    {"KeyNotAPointBeforeABrokenPayload",
     [](Release& r) {
       // Key, payload and signature are all bad here. The key's error is expected, which shows the
       // key is decoded before the payload is looked at.
       r.policy["manifest_public_keys"][r.key.key_id()] = not_a_point_base64();
       r.body = [](Release& s) { return envelope_with(s, "not base64!", "also not"); };
     },
     "UPDATE_KEY_INVALID", "Update public key некорректен."},
    {"PayloadWithoutPadding",
     [](Release& r) {
       r.body = [](Release& s) {
         // A payload length that needs padding.
         while (s.payload().size() % 3 == 0) s.record["publisher"] = s.record["publisher"].get<std::string>() + "!";
         // One added "!" is enough: 300 bytes become 301, whose base64 ends in "==". With a
         // multiple of three there would be no padding to strip and the row would test nothing.
         std::string payload = base64_encode(bytes_of(s.payload()));
         while (!payload.empty() && payload.back() == '=') payload.pop_back();
         // The signature covers the unencoded payload and is good, so only the missing padding is
         // wrong.
         return envelope_with(s, payload, base64_encode(s.key.sign(s.payload())));
       };
     },
     "UPDATE_METADATA_INVALID", "Update payload некорректен."},
    {"SignatureOf63Bytes",
     [](Release& r) {
       r.body = [](Release& s) {
         auto signature = s.key.sign(s.payload());
         // A wrong length and a failed check share one code but have different messages, so the
         // text tells this row from the next two.
         signature.pop_back();
         return envelope_with(s, base64_encode(bytes_of(s.payload())), base64_encode(signature));
       };
     },
     "UPDATE_SIGNATURE_INVALID", "Update signature некорректна."},
    {"SignatureByAnotherKey",
     [](Release& r) {
       r.body = [](Release& s) {
         // Carries the trusted id with another seed: the lookup succeeds and the signature check
         // itself has to fail.
         const auto other = TestSigningKey::from_seed(s.key.key_id(), testkit::Ed25519Seed{8});
         return testkit::signed_update_release(other, s.record);
       };
     },
     "UPDATE_SIGNATURE_INVALID", "Update signature недействительна."},
    {"SmallOrderR",
     [](Release& r) {
       r.body = [](Release& s) {
         // Held once, so the bytes encoded and the bytes signed are the same.
         const std::string payload = s.payload();
         return envelope_with(s, base64_encode(bytes_of(payload)),
                              base64_encode(s.key.sign_with_small_order_r(bytes_of(payload))));
       };
     },
     "UPDATE_SIGNATURE_INVALID", "Update signature недействительна."},
    {"KeyBeyondTheTen", [](Release& r) { r.record["notes"] = "x"; }, "INVALID_RESPONSE", std::string(kInvalidResponse)},
    {"MissingSha", [](Release& r) { r.record.erase("sha256"); }, "INVALID_RESPONSE", std::string(kInvalidResponse)},
    {"SizeWrittenAsFraction",
     [](Release& r) { r.body = [](Release& s) {
         std::string payload = s.payload();
         const std::string size = "\"size\":" + std::to_string(s.record["size"].get<std::uint64_t>());
         // Turns "size":12 into "size":12.0, the same number spelled as a fraction. The search
         // relies on write_json putting no space after the colon; if nothing were found, replace
         // would throw.
         payload.replace(payload.find(size), size.size(), size + ".0");
         return testkit::signed_envelope(s.key, payload);
       }; },
     "INVALID_RESPONSE", std::string(kInvalidResponse)},
    {"SchemaVersionBeyond32Bits", [](Release& r) { r.record["schema_version"] = 4294967296ULL; }, "INVALID_RESPONSE",
     std::string(kInvalidResponse)},
    {"VersionOfTwoParts", [](Release& r) { r.record["version"] = "1.2"; }, "VERSION_INVALID", std::string(kVersionForm)},
    {"VersionInvalidBeforeSchemaRule",
     [](Release& r) {
       // Both the version and the schema are unacceptable; the version's error must win.
       r.record["version"] = "1.2.3-rc1";
       r.record["schema_version"] = 2;
     },
     "VERSION_INVALID", std::string(kVersionForm)},
    {"VersionOutOfRange", [](Release& r) { r.record["version"] = "1.2.18446744073709551616"; }, "VERSION_INVALID",
     "Version out of range."},
    {"RunningVersionInvalid", [](Release& r) { r.current = "0.1"; }, "VERSION_INVALID", std::string(kVersionForm)},
    {"SchemaVersion2", [](Release& r) { r.record["schema_version"] = 2; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"SameVersionAsRunning", [](Release& r) { r.record["version"] = "0.1.1"; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"OlderVersion", [](Release& r) { r.record["version"] = "0.0.9"; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"TenthPatchIsNewerThanNinth",
     [](Release& r) {
       // Compared as numbers, 10 is above 9; compared as text, "0.1.10" would sort before "0.1.9"
       // and be refused.
       r.current = "0.1.9";
       r.record["version"] = "0.1.10";
     },
     "", ""},
    {"LeadingZeros", [](Release& r) { r.record["version"] = "01.0.0"; }, "", ""},
    {"SequenceZeroWithFloorZero", [](Release& r) { r.record["sequence"] = 0; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"SequenceEqualToFloor", [](Release& r) { r.floor = 5; }, "", ""},
    {"SequenceBelowFloor", [](Release& r) { r.floor = 6; }, "UPDATE_POLICY_REJECTED", std::string(kPolicyRejected)},
    {"ChannelCapitalised", [](Release& r) { r.record["channel"] = "Stable"; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"BetaChannel", [](Release& r) { r.record["channel"] = "beta"; }, "", ""},
    {"WindowsPlatform", [](Release& r) { r.record["platform"] = "windows-x86_64"; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"PlatformWithHyphen", [](Release& r) { r.record["platform"] = "linux-x86-64"; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"PublisherOfSpaces", [](Release& r) { r.record["publisher"] = "   "; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"PublisherOfIdeographicSpace", [](Release& r) { r.record["publisher"] = "\u3000"; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"PublisherWithSpacesAround", [](Release& r) { r.record["publisher"] = " Varnolet "; }, "", ""},
    {"SizeZero", [](Release& r) { r.record["size"] = 0; }, "UPDATE_POLICY_REJECTED", std::string(kPolicyRejected)},
    {"SizeAtTheLimit", [](Release& r) { r.record["size"] = 536870912; }, "", ""},
    {"SizeOverTheLimit", [](Release& r) { r.record["size"] = 536870913; }, "UPDATE_POLICY_REJECTED",
     std::string(kPolicyRejected)},
    {"ShaInUpperCase",
     [](Release& r) {
       std::string sha = r.record["sha256"];
       // The cast matters because toupper is undefined for a negative char. The digest keeps its
       // value and changes only in case, and that alone is refused.
       for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       r.record["sha256"] = sha;
     },
     "UPDATE_POLICY_REJECTED", std::string(kPolicyRejected)},
    {"ShaOf63Digits",
     [](Release& r) { r.record["sha256"] = r.record["sha256"].get<std::string>().substr(1); },
     "UPDATE_POLICY_REJECTED", std::string(kPolicyRejected)},
    {"PolicyRuleBeforeSource",
     [](Release& r) {
       // Size and origin are both wrong; the policy error must come before any source error.
       r.record["size"] = 0;
       r.record["url"] = "https://elsewhere.test/p";
     },
     "UPDATE_POLICY_REJECTED", std::string(kPolicyRejected)},
    {"UnapprovedOrigin", [](Release& r) { r.record["url"] = "https://elsewhere.test/p"; }, "SOURCE_NOT_APPROVED", ""},
    {"PlainHttpSource", [](Release& r) { r.record["url"] = "http://cdn.varnolet.test/p"; }, "INSECURE_SOURCE", ""},
    {"OriginApprovedForOtherKinds",
     [](Release& r) { r.policy["approved_sources"][0]["kinds"] = Json::array({"client", "java"}); },
     "SOURCE_NOT_APPROVED", ""},
    {"UpstreamNull", [](Release& r) { r.record["upstream_sha256"] = nullptr; }, "", ""},
    {"UpstreamEqual", [](Release& r) { r.record["upstream_sha256"] = r.record["sha256"]; }, "", ""},
    {"UpstreamInUpperCase",
     [](Release& r) {
       std::string sha = r.record["sha256"];
       for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       // The two checksums are compared as text, so the same digest in capitals counts as a
       // mismatch, under its own code.
       r.record["upstream_sha256"] = sha;
     },
     "UPSTREAM_CHECKSUM_MISMATCH", "Update SHA-256 не соответствует upstream checksum."},
};

// Rows appear as Steps/UpdateMetadataCases.VerifiesInStepOrder/Valid, so one can be run alone with
// a filter.
INSTANTIATE_TEST_SUITE_P(Steps, UpdateMetadataCases, ::testing::ValuesIn(kMetadataCases),
                         [](const ::testing::TestParamInfo<MetadataCase>& case_info) { return case_info.param.name; });

// With an expected version the message is not read; without one it must match exactly.
struct SemverCase {
  std::string name;
  std::string text;
  std::optional<PinnedVersion> expected;
  std::string message;
};

void PrintTo(const SemverCase& value, std::ostream* out) { *out << value.name; }

class PinnedSemverCases : public ::testing::TestWithParam<SemverCase> {};

TEST_P(PinnedSemverCases, Parses) {
  auto parsed = parse_pinned_semver(GetParam().text);
  if (GetParam().expected) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, *GetParam().expected);
  } else {
    ASSERT_FALSE(parsed.has_value());
    // Bad form and a number out of range share this code, so only the message tells them apart.
    EXPECT_EQ(parsed.error().code, "VERSION_INVALID");
    EXPECT_EQ(parsed.error().message, GetParam().message);
  }
}

// Must stay above the table: both are initialised at run time in order of definition, and the rows
// copy this string.
const std::string kForm(kVersionForm);
// Each piece holds up to 18446744073709551615, the largest 64-bit value; one more is a range
// error, provided every piece is made of digits.
const SemverCase kSemverCases[] = {
    {"Plain", "1.2.3", PinnedVersion{1, 2, 3}, ""},
    {"LeadingZeros", "01.002.3", PinnedVersion{1, 2, 3}, ""},
    {"Largest", "18446744073709551615.0.0", PinnedVersion{18446744073709551615ULL, 0, 0}, ""},
    {"TwoParts", "1.2", std::nullopt, kForm},
    {"FourParts", "1.2.3.4", std::nullopt, kForm},
    {"EmptyPiece", "1..3", std::nullopt, kForm},
    {"TrailingDot", "1.2.3.", std::nullopt, kForm},
    {"PreRelease", "1.2.3-rc1", std::nullopt, kForm},
    {"Build", "1.2.3+7", std::nullopt, kForm},
    {"LeadingV", "v1.2.3", std::nullopt, kForm},
    {"LeadingSpace", " 1.2.3", std::nullopt, kForm},
    {"Sign", "+1.2.3", std::nullopt, kForm},
    {"Empty", "", std::nullopt, kForm},
    // The digit rule covers every piece before any number is converted.
    {"RangeBeforeLaterForm", "18446744073709551616.0.x", std::nullopt, kForm},
    {"OutOfRange", "1.2.18446744073709551616", std::nullopt, "Version out of range."},
};

INSTANTIATE_TEST_SUITE_P(Texts, PinnedSemverCases, ::testing::ValuesIn(kSemverCases),
                         [](const ::testing::TestParamInfo<SemverCase>& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace varn
