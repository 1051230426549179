// SHA-256 over the options and calibration signature texts.
#include "quorb_stacking/stack/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>

#include "quorb_stacking/records.hpp"

namespace quorb_stacking::stack {

std::string stack_configuration_fingerprint(const StackOptions& options,
                                            const calibration::CalibrationMasters& masters,
                                            FrameInputMode input_mode) {
  std::string text = to_json(options);
  text += '\n';
  for (const auto* signature :
       {&masters.bias_signature, &masters.dark_signature, &masters.flat_signature}) {
    quorb_json::Writer w;
    if (*signature)
      records::write_json(w, **signature);
    else
      w.null();
    text += w.text();
    text += '\n';
  }
  quorb_json::Writer mode;
  mode.string(json_name(input_mode));
  text += mode.text();

  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace quorb_stacking::stack
