// SHA digests through OpenSSL's EVP interface, and bytes as lowercase hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace quorb_base {

enum class DigestAlgorithm { kSha1, kSha256, kSha512, kSha3_256, kSha3_512 };

/// A digest computed piece by piece. A context OpenSSL cannot allocate throws std::bad_alloc.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);

  void update(std::span<const std::byte> bytes) noexcept;
  void update(std::string_view bytes) noexcept;
  /// The digest of everything given so far; the object takes no more input afterwards.
  [[nodiscard]] std::vector<std::uint8_t> finish();
  /// `finish()` as lowercase hexadecimal text.
  [[nodiscard]] std::string finish_hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

/// SHA-256 of `bytes`.
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::byte> bytes);
/// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// Each byte as two lowercase hexadecimal digits, high nibble first.
[[nodiscard]] std::string lowercase_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string lowercase_hex(std::span<const std::byte> bytes);

}  // namespace quorb_base
