// SHA-256 over the options and calibration signature texts.
#include "quorb_stacking/stack/fingerprint.hpp"

#include "quorb_base/digest.hpp"
#include "quorb_stacking/records.hpp"

namespace quorb_stacking::stack {

std::string stack_configuration_fingerprint(const StackOptions& options,
                                            const calibration::CalibrationMasters& masters,
                                            FrameInputMode input_mode) {
  std::string text = to_json(options);
  text += '\n';
  // The three signatures always appear in the same order. An absent one is written as JSON null,
  // so adding or removing a master changes the text.
  for (const auto* signature :
       {&masters.bias_signature, &masters.dark_signature, &masters.flat_signature}) {
    // A fresh writer is used for each piece, so each line is one standalone JSON value.
    quorb_json::Writer w;
    if (*signature)
      records::write_json(w, **signature);
    else
      w.null();
    text += w.text();
    text += '\n';
  }
  // The input mode goes last and has no trailing line feed.
  quorb_json::Writer mode;
  mode.string(json_name(input_mode));
  text += mode.text();

  return quorb_base::sha256_hex(text);
}

}  // namespace quorb_stacking::stack
