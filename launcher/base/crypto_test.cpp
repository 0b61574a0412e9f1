#include "base/crypto.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

namespace varn {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// ---------------------------------------------------------------------------------------------
// SHA-256

TEST(Sha256, KnownAnswers) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(sha256(c.input)), c.digest) << c.name;
    Sha256 hasher;
    hasher.update(c.input);
    EXPECT_EQ(hex_lower(hasher.finish()), c.digest) << c.name;
  }
}

TEST(Sha256, IncrementalInOddChunksMatchesKnownDigest) {
  // 1 MiB of (i * 7) mod 251; digest from an independent implementation.
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7) % 251);
  const std::string expected = "e76e4c02227083fd12207b7bc85287bb9e02a618fed3bd8eab1bc2daeda2fb53";

  // Chunk sizes that straddle the 64-byte block boundary in every way, empty chunks included.
  const std::size_t chunk_sizes[] = {1, 0, 3, 63, 64, 65, 127, 7, 4093, 1};
  Sha256 hasher;
  std::size_t offset = 0;
  for (std::size_t round = 0; offset < data.size(); ++round) {
    const std::size_t size = std::min(chunk_sizes[round % std::size(chunk_sizes)], data.size() - offset);
    hasher.update(std::span(data).subspan(offset, size));
    offset += size;
  }
  EXPECT_EQ(hex_lower(hasher.finish()), expected);
  EXPECT_EQ(hex_lower(sha256(data)), expected);

  // finish() starts afresh: the same object hashes the next input from scratch.
  hasher.update(std::string_view("abc"));
  EXPECT_EQ(hex_lower(hasher.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(hasher.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, MovedHasherKeepsItsStateAndTheSourceStartsAfresh) {
  Sha256 first;
  first.update(std::string_view("a"));
  Sha256 second(std::move(first));
  second.update(std::string_view("bc"));
  EXPECT_EQ(hex_lower(second.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  first.update(std::string_view("abc"));  // NOLINT(bugprone-use-after-move): defined as a fresh hash
  EXPECT_EQ(hex_lower(first.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HexLower, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
  EXPECT_EQ(hex_lower({}), "");
}

// ---------------------------------------------------------------------------------------------
// Ed25519

// RFC 8032, section 7.1, TEST 1 (empty message) and TEST 2's public key as "another key".
constexpr std::string_view kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSignature1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
constexpr std::string_view kPublic2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// L, the order of the base point, little-endian.
constexpr std::string_view kOrderL = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// The neutral element (x = 0, y = 1): of order 1, so "small order" in the sense of dividing 8.
constexpr std::string_view kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";

std::array<std::uint8_t, 32> add_le(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 32> sum{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += a[i] + b[i];
    sum[i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  return sum;
}

// k = SHA-512(R || A || M) mod L, the challenge of RFC 8032.
std::array<std::uint8_t, 32> challenge(std::span<const std::uint8_t> r, std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> hash{};
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r.data(), r.size());
  crypto_hash_sha512_update(&state, a.data(), a.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_final(&state, hash.data());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), hash.data());
  return k;
}

TEST(Ed25519, AcceptsRfc8032TestVector) {
  ASSERT_GE(sodium_init(), 0);
  const auto key = from_hex(kPublic1);
  const auto signature = from_hex(kSignature1);
  EXPECT_TRUE(ed25519_verify_strict(signature, {}, key));
}

TEST(Ed25519, RefusesTamperedSignaturesKeysAndSizes) {
  ASSERT_GE(sodium_init(), 0);
  const auto key = from_hex(kPublic1);
  const auto signature = from_hex(kSignature1);
  const std::vector<std::uint8_t> message;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> signature, message, key;
  };
  std::vector<Case> cases;
  for (std::size_t bit : {0u, 255u, 256u, 511u}) {  // first and last bit of R and of S
    auto flipped = signature;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    cases.push_back({"signature bit flipped", flipped, message, key});
  }
  cases.push_back({"message changed", signature, {0x00}, key});
  cases.push_back({"another key", signature, message, from_hex(kPublic2)});
  cases.push_back({"63-byte signature", {signature.begin(), signature.end() - 1}, message, key});
  auto longer = signature;
  longer.push_back(0);
  cases.push_back({"65-byte signature", longer, message, key});
  cases.push_back({"31-byte key", signature, message, {key.begin(), key.end() - 1}});
  cases.push_back({"empty signature and key", {}, message, {}});

  for (const auto& c : cases) EXPECT_FALSE(ed25519_verify_strict(c.signature, c.message, c.key)) << c.name;
}

TEST(Ed25519, RefusesNonCanonicalS) {
  ASSERT_GE(sodium_init(), 0);
  // S + L is congruent to S, so [S + L]B = [S]B and the verification equation still holds;
  // only the canonical-S rule (S < L) refuses it. S < 2^253, so the sum still fits 32 bytes.
  const auto key = from_hex(kPublic1);
  auto signature = from_hex(kSignature1);
  const auto order = from_hex(kOrderL);
  const auto s_plus_l = add_le(std::span(signature).subspan(32), order);
  std::copy(s_plus_l.begin(), s_plus_l.end(), signature.begin() + 32);
  ASSERT_EQ(signature[63] & 0x80, 0);  // top bit still clear: only the range check can catch it
  EXPECT_FALSE(ed25519_verify_strict(signature, {}, key));
}

TEST(Ed25519, RefusesSmallOrderRWhereTheEquationHolds) {
  ASSERT_GE(sodium_init(), 0);
  // With the secret scalar a of TEST 1 (A = [a]B), take R = identity and S = k·a mod L, where
  // k = H(R || A || M). Then [S]B − [k]A = [k·a]B − [k·a]B = identity = R: the cofactorless
  // equation holds for this forged signature, and only the small-order test on R refuses it.
  const auto seed = from_hex(kSeed1);
  const auto key = from_hex(kPublic1);
  std::array<std::uint8_t, 64> expanded{};
  crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
  std::array<std::uint8_t, 64> wide{};
  std::copy_n(expanded.begin(), 32, wide.begin());
  wide[0] &= 248;  // RFC 8032 clamping
  wide[31] &= 127;
  wide[31] |= 64;
  std::array<std::uint8_t, 32> a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  const auto r = from_hex(kIdentity);
  const std::vector<std::uint8_t> message = bytes_of("forged");
  const auto k = challenge(r, key, message);
  std::array<std::uint8_t, 32> s{};
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());

  // The construction is right: [S]B equals [k]A, so [S]B − [k]A is the identity.
  std::array<std::uint8_t, 32> s_b{}, k_a{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), key.data()), 0);
  ASSERT_EQ(s_b, k_a);

  std::vector<std::uint8_t> signature(r);
  signature.insert(signature.end(), s.begin(), s.end());
  EXPECT_FALSE(ed25519_verify_strict(signature, message, key));
}

TEST(Ed25519, RefusesSmallOrderKeyWhereTheEquationHolds) {
  ASSERT_GE(sodium_init(), 0);
  // A = identity makes [k]A the identity for every message, so R = [s]B with S = s satisfies
  // [S]B − [k]A = R: a "signature" anyone can make. R here is an ordinary point; only the
  // small-order test on the key refuses it.
  std::array<std::uint8_t, 32> s{};
  s[0] = 7;
  std::array<std::uint8_t, 32> r{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), s.data()), 0);
  std::vector<std::uint8_t> signature(r.begin(), r.end());
  signature.insert(signature.end(), s.begin(), s.end());
  EXPECT_FALSE(ed25519_verify_strict(signature, bytes_of("any message"), from_hex(kIdentity)));
}

TEST(Ed25519PointDecodes, FollowsRfc8032Decoding) {
  auto y_is = [](std::uint8_t low, bool sign) {
    std::vector<std::uint8_t> encoded(32, 0);
    encoded[0] = low;
    if (sign) encoded[31] |= 0x80;
    return encoded;
  };
  auto p_plus = [](std::uint8_t extra) {  // p + extra, little-endian: 2^255 − 19 + extra
    std::vector<std::uint8_t> encoded(32, 0xff);
    encoded[0] = static_cast<std::uint8_t>(0xed + extra);
    encoded[31] = 0x7f;
    return encoded;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> encoded;
    bool decodes;
  };
  const Case cases[] = {
      {"TEST 1 public key", from_hex(kPublic1), true},
      {"TEST 2 public key", from_hex(kPublic2), true},
      {"identity (y = 1, x = 0)", y_is(1, false), true},
      {"identity with the sign bit: x = 0 has no negative", y_is(1, true), false},
      {"y = 0: x = sqrt(-1), a point of order 4", y_is(0, false), true},
      {"y = 2: (y^2 - 1) / (d y^2 + 1) is not a square", y_is(2, false), false},
      {"y = 2 with the sign bit", y_is(2, true), false},
      {"y = p - 1 (order 2 point)", p_plus(static_cast<std::uint8_t>(-1)), true},
      {"y = p: not below p", p_plus(0), false},
      {"y = p + 1: the identity, non-canonically", p_plus(1), false},
      {"31 bytes", std::vector<std::uint8_t>(31, 0), false},
      {"33 bytes", std::vector<std::uint8_t>(33, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_point_decodes(c.encoded), c.decodes) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Base64

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode_strict(encoded), bytes_of(plain)) << encoded;
  }
  // "+" and "/" are the two symbols of the standard alphabet.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xef, 0xff}), "++//");
  EXPECT_EQ(base64_decode_strict("++//"), (std::vector<std::uint8_t>{0xfb, 0xef, 0xff}));

  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode_strict(base64_encode(all)), all);
}

TEST(Base64, RefusesAnythingButTheCanonicalPaddedForm) {
  const char* const refused[] = {
      "Zg",          // padding missing
      "Zg=",         // padding short
      "Zm8",         // padding missing
      "Zg===",       // padding surplus
      "Zm8==",       // padding surplus
      "Zm9v====",    // a whole group of padding
      "====",        // padding alone
      "A===",        // one character cannot make a byte
      "Zg==Zg==",    // "=" inside the text
      "Z=g=",        // "=" between data characters
      "Zm 8=",       // space
      "Zm8=\n",      // trailing line feed
      "Zm9v\r\nYmFy",// line break between groups
      "\tZm8=",      // leading tab
      "-_8=",        // URL-safe alphabet
      "Zm8_",        // URL-safe "_"
      "Zm8.",        // other symbol
      "QR==",        // unused bits of the last character not zero ("QQ==" is "A")
      "QUJ=",        // the same with one padding character ("QUI=" is "AB")
      "Zh==",        // "Zg==" with a trailing bit set
      "\xc3\xa9==",  // non-ASCII
      "\xc3" "AAA",   // non-ASCII where "/" would fit
      "Zm8\xff",      // the same in the last place
  };
  for (const char* text : refused) {
    EXPECT_FALSE(base64_decode_strict(text).has_value()) << '"' << text << '"';
    EXPECT_FALSE(base64_decode_secret(text).has_value()) << '"' << text << '"';
  }
  EXPECT_FALSE(base64_decode_strict(std::string_view("Zm8\0", 4)).has_value());  // NUL inside
  EXPECT_EQ(base64_decode_strict("QQ=="), (std::vector<std::uint8_t>{'A'}));
  EXPECT_EQ(base64_decode_strict("QUI="), (std::vector<std::uint8_t>{'A', 'B'}));
}

// The public decoder is a table of its own while secrets stay on libsodium's: the two must give
// the same verdict and bytes on every text. Every text of one and two groups over characters
// that reach each rule (zero and non-zero low bits, both symbols, padding, a URL-safe symbol,
// white space, NUL, a non-ASCII byte), then long texts with one character spoiled.
std::optional<std::vector<std::uint8_t>> decoded_by_libsodium(std::string_view text) {
  auto secret = base64_decode_secret(text);
  if (!secret) return std::nullopt;
  return std::vector<std::uint8_t>(secret->view().begin(), secret->view().end());
}

TEST(Base64, TableDecoderAgreesWithLibsodium) {
  constexpr std::string_view kChars("AEQh/+=- \0\xc3", 11);
  constexpr std::string_view kFewChars("A=-", 3);
  std::size_t accepted = 0;
  auto compare = [&](const std::string& text) {
    const auto table = base64_decode_strict(text);
    ASSERT_EQ(table, decoded_by_libsodium(text)) << testing::PrintToString(text);
    if (table) ++accepted;
  };
  std::string text;
  for (std::size_t length = 0; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= kChars.size();
    for (std::size_t n = 0; n < combinations; ++n) {
      text.clear();
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= kChars.size()) text.push_back(kChars[rest % kChars.size()]);
      compare(text);
    }
  }
  // Two groups: the first over fewer characters, so that padding or a bad symbol in the first
  // group meets every form of the last.
  for (std::size_t first = 0; first < 81; ++first) {
    for (std::size_t last = 0; last < 14641; ++last) {
      text.clear();
      for (std::size_t i = 0, rest = first; i < 4; ++i, rest /= 3) text.push_back(kFewChars[rest % 3]);
      for (std::size_t i = 0, rest = last; i < 4; ++i, rest /= kChars.size()) text.push_back(kChars[rest % kChars.size()]);
      compare(text);
    }
  }
  EXPECT_GT(accepted, 0u);

  std::vector<std::uint8_t> bytes(3000);
  random_fill(bytes);
  for (std::size_t size : {1, 2, 3, 4, 5, 1000, 2999, 3000}) {
    const std::string encoded = base64_encode(std::span(bytes).first(size));
    compare(encoded);
    for (std::size_t at : {std::size_t{0}, encoded.size() / 2, encoded.size() - 3, encoded.size() - 2, encoded.size() - 1}) {
      for (char spoiled : {'=', '-', '\n', '\0', 'A', '/'}) {
        std::string broken = encoded;
        broken[at] = spoiled;
        compare(broken);
      }
    }
  }
}

TEST(Base64, DecodesSecretsUnderTheSameRules) {
  const auto secret = base64_decode_secret("Zm9vYmE=");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(secret->view().begin(), secret->view().end()), bytes_of("fooba"));
  const auto empty = base64_decode_secret("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// ---------------------------------------------------------------------------------------------
// Randomness

TEST(RandomFill, FillsTheWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 64> first{}, second{};
  random_fill(first);
  random_fill(second);
  EXPECT_NE(first, second);
  // A fill that stopped early would leave a zero tail; 16 zero bytes in a row happen with
  // probability 2^-128.
  EXPECT_NE(std::vector<std::uint8_t>(first.end() - 16, first.end()), std::vector<std::uint8_t>(16, 0));
  random_fill({});  // nothing to fill is fine
}

}  // namespace
}  // namespace varn
