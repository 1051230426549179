// The tour-stop text parser.
#include "quorb_parallax/tour/stop_text.hpp"

#include <string>
#include <utility>
#include <vector>

#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_parallax::tour {
namespace {

// Every refusal in the parser goes through here, so each failure is an Options error carrying the
// given text.
std::unexpected<Error> refused(std::string text) {
  return std::unexpected(Error::options(std::move(text)));
}

// A decimal number; the failure is the text that follows "<word>: ".
std::expected<double, std::string> stop_number(std::string_view text) {
  // The empty case is checked first so that it gets its own message. For example, "zoom=" is
  // refused as "zoom=: cannot parse float from empty string".
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  if (auto v = quorb_base::parse_f64(text)) return *v;
  return std::unexpected("invalid float literal");
}

std::expected<std::vector<std::string>, Error> stop_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    // Decoding UTF-8 lets multi-byte white space such as U+3000 separate words, while the original
    // bytes are copied unchanged.
    const quorb_base::Utf8Char c = quorb_base::decode_utf8(text, i);
    const std::string_view bytes = text.substr(i, c.length);
    i += c.length;
    if (c.code == '"') {
      quoted = !quoted;
      // Marking the word as started means an empty pair of quotes still yields an empty word.
      in_word = true;
      continue;
    }
    if (quoted) {
      if (c.code == '\\' && i < text.size()) {
        const quorb_base::Utf8Char n = quorb_base::decode_utf8(text, i);
        if (n.code == '"' || n.code == '\\') {
          // The escaped character is always " or \, so it fits in one byte.
          word += static_cast<char>(n.code);
          i += n.length;
          continue;
        }
      }
      word += bytes;
      continue;
    }
    if (quorb_base::is_unicode_white_space(c.code)) {
      // The in_word test stops runs of white space from producing empty words.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    word += bytes;
    in_word = true;
  }
  // A trailing lone backslash inside quotes is kept as a literal, but the quote is still open, so
  // the text is refused here.
  if (quoted) return refused("a stop has an unclosed quote: " + std::string(text));
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace

// The first word is the place and the remaining words are key=value pairs, applied in order. A
// repeated key overwrites the earlier value.
std::expected<pipeline::TourStop, Error> parse_tour_stop(std::string_view text) {
  auto split = stop_words(text);
  if (!split) return std::unexpected(std::move(split).error());
  const std::vector<std::string>& words = *split;
  if (words.empty()) return refused("a stop needs a place, X,Y or whole");
  pipeline::TourStop stop;
  // The default travel is set before the keys are read, so a travel= word replaces it.
  stop.travel = 5.0;
  const std::string& place = words.front();
  if (place != "whole") {
    // The place is split at the first comma, and each part is trimmed before parsing. With "10,
    // 20", the first word is "10,", whose second part is empty, so the message starts with ": ".
    const std::size_t comma = place.find(',');
    if (comma == std::string::npos) return refused("a stop's place is X,Y or whole; got " + place);
    const std::string_view parts[2] = {std::string_view(place).substr(0, comma),
                                       std::string_view(place).substr(comma + 1)};
    double xy[2] = {0.0, 0.0};
    for (int k = 0; k < 2; ++k) {
      auto v = stop_number(quorb_base::trim_unicode_white_space(parts[k]));
      if (!v) return refused(std::string(parts[k]) + ": " + v.error());
      xy[k] = *v;
    }
    stop.focus = std::pair{xy[0], xy[1]};
  }
  for (std::size_t w = 1; w < words.size(); ++w) {
    const std::string& word = words[w];
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) return refused("expected key=value in a stop; got " + word);
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    // Title is handled before any number parsing. An empty value clears it, so "title=A title="
    // leaves no title.
    if (key == "title") {
      if (value.empty())
        stop.title.reset();
      else
        stop.title = value;
      continue;
    }
    // The value is parsed before the key is checked, so "size=big" gets a float error rather than
    // the unknown-key message.
    auto v = stop_number(value);
    if (!v) return refused(word + ": " + v.error());
    // The "rotate" key is stored in the stop's turn field.
    if (key == "dolly")
      stop.dolly = *v;
    else if (key == "zoom")
      stop.zoom = *v;
    else if (key == "rotate")
      stop.turn = *v;
    else if (key == "pan")
      stop.pan = *v;
    else if (key == "travel")
      stop.travel = *v;
    else if (key == "hold")
      stop.hold = *v;
    else if (key == "spin")
      stop.spin = *v;
    else if (key == "push")
      stop.push = *v;
    else if (key == "depth")
      stop.depth = *v;
    else
      return refused(
          "a stop takes dolly, zoom, rotate, pan, travel, hold, spin, push, depth and title; got " +
          key);
  }
  return stop;
}

}  // namespace quorb_parallax::tour
