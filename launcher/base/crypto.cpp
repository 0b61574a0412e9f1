#include "base/crypto.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace varn {
namespace {

void ensure_sodium() {
  // sodium_init is safe to call from several threads, but once is enough.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing here can be trusted
    return true;
  }();
  (void)ready;
}

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup at every init.
const EVP_MD* sha256_method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (method == nullptr) throw std::bad_alloc();
  return method;
}

EVP_MD_CTX* new_sha256_context() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(context, sha256_method(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    throw std::bad_alloc();
  }
  return context;
}

EVP_MD_CTX* as_context(void* context) { return static_cast<EVP_MD_CTX*>(context); }

std::size_t base64_max_decoded_size(std::string_view text) { return text.size() / 4 * 3; }

// Decodes into out (at least base64_max_decoded_size bytes); returns the decoded length.
std::optional<std::size_t> base64_decode_into(std::string_view text, std::uint8_t* out) {
  if (text.empty()) return 0;
  if (text.size() % 4 != 0) return std::nullopt;
  // libsodium 1.0.18 reads every byte from 0x80 up as "/", so "\xC3AAA" would decode like
  // "/AAA". Refused here over the whole text without an early exit, so that the time still
  // says nothing about a secret's characters.
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if ((high & 0x80) != 0) return std::nullopt;
  ensure_sodium();
  std::size_t decoded = 0;
  const char* end = nullptr;
  // No ignore list, and the whole text must be consumed: white space and trailing bytes fail.
  if (sodium_base642bin(out, base64_max_decoded_size(text), text.data(), text.size(), nullptr, &decoded, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  return decoded;
}

// The same rules by table, for texts that are public (a signed payload, a key, a signature, a
// picture): libsodium's decoder is built to take the same time whatever the text holds, and pays
// for it with a few nanoseconds a character, milliseconds on a megabyte payload.
constexpr std::uint8_t kNotBase64 = 0xFF;
constexpr auto kBase64Values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotBase64);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}();

std::optional<std::size_t> base64_decode_public_into(std::string_view text, std::uint8_t* out) {
  if (text.empty()) return 0;
  if (text.size() % 4 != 0) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::uint8_t* to = out;
  // Every group but the last holds four data characters.
  std::uint32_t seen = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, to += 3) {
    const std::uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
                        d = kBase64Values[in[3]];
    seen |= a | b | c | d;
    const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    to[0] = static_cast<std::uint8_t>(bits >> 16);
    to[1] = static_cast<std::uint8_t>(bits >> 8);
    to[2] = static_cast<std::uint8_t>(bits);
  }
  if ((seen & 0xC0) != 0) return std::nullopt;  // some character was no Base64 digit
  // The last group: "xxxx", "xxx=" with the last character's low two bits zero, or "xx==" with
  // its low four bits zero.
  const std::uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]];
  if (((a | b) & 0xC0) != 0) return std::nullopt;
  *to++ = static_cast<std::uint8_t>(a << 2 | b >> 4);
  if (in[2] == '=') {
    if (in[3] != '=' || (b & 0x0F) != 0) return std::nullopt;
    return static_cast<std::size_t>(to - out);
  }
  const std::uint32_t c = kBase64Values[in[2]];
  if ((c & 0xC0) != 0) return std::nullopt;
  *to++ = static_cast<std::uint8_t>((b & 0x0F) << 4 | c >> 2);
  if (in[3] == '=') {
    if ((c & 0x03) != 0) return std::nullopt;
    return static_cast<std::size_t>(to - out);
  }
  const std::uint32_t d = kBase64Values[in[3]];
  if ((d & 0xC0) != 0) return std::nullopt;
  *to++ = static_cast<std::uint8_t>((c & 0x03) << 6 | d);
  return static_cast<std::size_t>(to - out);
}

struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct BnCtxFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  BIGNUM* number = BN_new();
  if (number == nullptr) throw std::bad_alloc();
  return Bn(number);
}

}  // namespace

Sha256::Sha256() : context_(new_sha256_context()) {}

Sha256::Sha256(Sha256&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(as_context(context_));
    context_ = other.context_;
    other.context_ = nullptr;
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_context(context_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  if (context_ == nullptr) context_ = new_sha256_context();  // a moved-from hasher starts afresh
  if (!data.empty()) EVP_DigestUpdate(as_context(context_), data.data(), data.size());
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  if (context_ == nullptr) context_ = new_sha256_context();
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(as_context(context_), digest.data(), &length);
  EVP_DigestInit_ex2(as_context(context_), sha256_method(), nullptr);
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The one-shot call still needs a context; EVP_Digest makes and frees its own.
  if (EVP_Digest(data.empty() ? "" : static_cast<const void*>(data.data()), data.size(), digest.data(), &length,
                 sha256_method(), nullptr) != 1)
    throw std::bad_alloc();
  return digest;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return text;
}

bool ed25519_verify_strict(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> public_key) {
  if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  ensure_sodium();
  static const std::uint8_t empty = 0;
  const std::uint8_t* text = message.empty() ? &empty : message.data();
  // libsodium 1.0.18 built without ED25519_COMPAT: S must be below L, R and A must not be on
  // the small-order list, A must be canonical, and R is compared byte for byte.
  return crypto_sign_verify_detached(signature.data(), text, message.size(), public_key.data()) == 0;
}

bool ed25519_point_decodes(std::span<const std::uint8_t> encoded) {
  if (encoded.size() != 32) return false;
  // The key is public, so plain big-number arithmetic is fine: x² = (y² − 1) / (d·y² + 1) mod p
  // has a root exactly when the quotient is zero or a quadratic residue (Euler's criterion).
  std::array<std::uint8_t, 32> y_bytes{};
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_new());
  if (!context) throw std::bad_alloc();
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), exponent = bn(), legendre = bn();
  Bn numerator = bn(), denominator = bn();
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = −121665 / 121666 mod p
  BN_set_word(numerator.get(), 121665);
  BN_sub(numerator.get(), p.get(), numerator.get());
  BN_set_word(denominator.get(), 121666);
  if (BN_mod_inverse(denominator.get(), denominator.get(), p.get(), context.get()) == nullptr) throw std::bad_alloc();
  BN_mod_mul(d.get(), numerator.get(), denominator.get(), p.get(), context.get());

  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) == nullptr) throw std::bad_alloc();
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_mod_sqr(y2.get(), y.get(), p.get(), context.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), context.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), context.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), context.get());
  // v is never zero: −1/d is not a square mod p.
  if (BN_mod_inverse(v.get(), v.get(), p.get(), context.get()) == nullptr) return false;
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), context.get());
  if (BN_is_zero(w.get())) return !x_sign;  // x = 0 has no negative
  BN_sub(exponent.get(), p.get(), BN_value_one());
  BN_rshift1(exponent.get(), exponent.get());
  BN_mod_exp(legendre.get(), w.get(), exponent.get(), p.get(), context.get());
  return BN_is_one(legendre.get()) == 1;
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  std::vector<std::uint8_t> out(base64_max_decoded_size(text));
  const auto decoded = base64_decode_public_into(text, out.data());
  if (!decoded) return std::nullopt;
  out.resize(*decoded);
  return out;
}

std::optional<SecretBytes> base64_decode_secret(std::string_view text) {
  SecretBytes out(base64_max_decoded_size(text));
  const auto decoded = base64_decode_into(text, out.data());
  if (!decoded) return std::nullopt;
  out.storage().resize(*decoded);  // shrinking keeps the block; the tail is wiped with it
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  const std::size_t length = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(length, '\0');  // the length counts the terminating NUL
  static const std::uint8_t empty = 0;
  sodium_bin2base64(text.data(), length, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(length - 1);
  return text;
}

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace varn
