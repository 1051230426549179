/*
 * Checks that the fingerprint is exactly the SHA-256 of the options text, three signature lines
 * and the quoted mode. It also checks that changing the mode, an option or a master signature
 * changes the digest, and that equal inputs give the same digest.
 */
#include "quorb_stacking/stack/fingerprint.hpp"

#include <gtest/gtest.h>

#include "quorb_base/digest.hpp"

namespace quorb_stacking::stack {
namespace {

using quorb_base::sha256_hex;

TEST(Fingerprint, HashesTheOptionsSignaturesAndInputModeTexts) {
  const StackOptions options;
  calibration::CalibrationMasters masters;
  const std::string plain =
      stack_configuration_fingerprint(options, masters, FrameInputMode::kCalibrateAndPrepare);
  EXPECT_EQ(plain.size(), 64u);
  // Default masters have no signatures, so all three lines are null.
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
  // Hashing the same options and masters twice must give an identical digest.
  EXPECT_EQ(with_dark, stack_configuration_fingerprint(options, masters,
                                                       FrameInputMode::kCalibrateAndPrepare));
}

}  // namespace
}  // namespace quorb_stacking::stack
