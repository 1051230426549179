#include "quorb_stacking/stack/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

namespace quorb_stacking::stack {
namespace {

std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, 32> d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned char b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(Fingerprint, HashesTheOptionsSignaturesAndInputModeTexts) {
  const StackOptions options;
  calibration::CalibrationMasters masters;
  const std::string plain =
      stack_configuration_fingerprint(options, masters, FrameInputMode::kCalibrateAndPrepare);
  EXPECT_EQ(plain.size(), 64u);
  EXPECT_EQ(plain, sha256_hex(to_json(options) + "\nnull\nnull\nnull\n\"calibrate_and_prepare\""));
  EXPECT_NE(plain,
            stack_configuration_fingerprint(options, masters, FrameInputMode::kPreparedOnly));
  StackOptions other;
  other.demosaic = image::Demosaic::kMhc;
  EXPECT_NE(plain,
            stack_configuration_fingerprint(other, masters, FrameInputMode::kCalibrateAndPrepare));
  masters.dark_signature.emplace();
  masters.dark_signature->gain = 120;
  const std::string with_dark =
      stack_configuration_fingerprint(options, masters, FrameInputMode::kCalibrateAndPrepare);
  EXPECT_NE(plain, with_dark);
  EXPECT_EQ(with_dark, stack_configuration_fingerprint(options, masters,
                                                       FrameInputMode::kCalibrateAndPrepare));
}

}  // namespace
}  // namespace quorb_stacking::stack
