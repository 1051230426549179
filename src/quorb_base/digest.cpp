// SHA digests over OpenSSL EVP.
#include "quorb_base/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <new>

namespace quorb_base {
namespace {

// A `DigestAlgorithm` value outside the enumerators falls through to SHA-256 rather than returning
// null.
const EVP_MD* method(DigestAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case DigestAlgorithm::kSha1:
      return EVP_sha1();
    case DigestAlgorithm::kSha256:
      return EVP_sha256();
    case DigestAlgorithm::kSha512:
      return EVP_sha512();
    case DigestAlgorithm::kSha3_256:
      return EVP_sha3_256();
    case DigestAlgorithm::kSha3_512:
      return EVP_sha3_512();
  }
  return EVP_sha256();
}

}  // namespace

void Digest::Free::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

// A null context and a failed initialisation both throw `std::bad_alloc`, so a constructed
// `Digest` always holds an initialised context.
Digest::Digest(DigestAlgorithm algorithm) : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), method(algorithm), nullptr) != 1)
    throw std::bad_alloc();
}

// The status returned by `EVP_DigestUpdate` is not checked.
void Digest::update(std::span<const std::byte> bytes) noexcept {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

void Digest::update(std::string_view bytes) noexcept {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

// The buffer is sized for the largest digest OpenSSL supports. Only `length` bytes are returned:
// 20 for SHA-1, 32 for SHA-256 and SHA3-256, 64 for SHA-512 and SHA3-512.
std::vector<std::uint8_t> Digest::finish() {
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), out, &length);
  return std::vector<std::uint8_t>(out, out + length);
}

std::string Digest::finish_hex() {
  return lowercase_hex(finish());
}

// Copies the 32-byte SHA-256 result into a fixed-size array.
std::array<std::uint8_t, 32> sha256(std::span<const std::byte> bytes) {
  Digest d(DigestAlgorithm::kSha256);
  d.update(bytes);
  std::array<std::uint8_t, 32> out{};
  const std::vector<std::uint8_t> digest = d.finish();
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Digest d(DigestAlgorithm::kSha256);
  d.update(bytes);
  return d.finish_hex();
}

// Takes the high nibble first, then the low one, so 0xAB becomes "ab" and 0x0F becomes "0f".
// Reserving two characters per byte avoids regrowth.
std::string lowercase_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Views the `std::byte` data as `uint8_t` and reuses the overload above.
std::string lowercase_hex(std::span<const std::byte> bytes) {
  return lowercase_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quorb_base
