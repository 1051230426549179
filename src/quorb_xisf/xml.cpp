// A small XML pull reader over an in-memory UTF-8 header, and the tree it builds.
//
// Own code rather than a library: the header needs exact behaviour that general XML parsers do
// not offer together (NUL padding after the root, foreign top-level elements and a second root
// ignored, references reported apart from text, only the five predefined entities, document
// types refused), with errors of our own wording.
#include "quorb_xisf/xml.hpp"

#include <cstddef>

#include "quorb_base/expected.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_xisf/internal/text.hpp"

namespace quorb_xisf {

// attach compares this against xisf, which lets a prefixed root such as x:xisf count.
std::string_view XisfElement::local_name() const noexcept {
  return internal::local_name(name);
}

namespace xml {
namespace {

// The four white-space characters XML allows between tokens.
bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Any byte that is not white space or a markup delimiter counts, including every byte of a
// multibyte UTF-8 sequence. Names are cut by bytes and checked as UTF-8 afterwards. Excluding ';'
// is what lets text_reference stop at the end of a reference.
bool is_name_char(char c) noexcept {
  return !is_blank(c) && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' && c != '\'' &&
         c != '&' && c != '?' && c != '!' && c != ';';
}

// A name may not begin with a digit, '-' or '.'.
bool is_name_start(char c) noexcept {
  return is_name_char(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.';
}

// The XML 1.0 Char range. Surrogates, U+FFFE, U+FFFF and C0 controls other than tab, line feed and
// carriage return fail.
bool is_xml_char(std::uint32_t c) noexcept {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The two prefixes separate structural errors from attribute errors, and the tests match on them.
XisfError syntax(std::string text) {
  return XisfError::malformed("invalid XML header: " + text);
}
XisfError bad_attribute(std::string text) {
  return XisfError::malformed("invalid XML attribute: " + text);
}

// The character a reference body (between '&' and ';') stands for, or the reason it has none.
// Named references other than the predefined five give `undefined` = true.
struct Resolved {
  // Meaningful only when neither undefined nor problem is set.
  std::uint32_t code = 0;
  bool undefined = false;
  std::string problem;
};

// For example, "#x41" reads 65 in base 16 and "#65" the same in base 10. Only a lowercase x
// selects hexadecimal, so "#X41" fails as a bad decimal digit. A bare "#" or "#x", or any
// non-digit, yields problem.
Resolved resolve_reference(std::string_view body) {
  Resolved r;
  if (body == "lt")
    r.code = '<';
  else if (body == "gt")
    r.code = '>';
  else if (body == "amp")
    r.code = '&';
  else if (body == "apos")
    r.code = '\'';
  else if (body == "quot")
    r.code = '"';
  else if (!body.empty() && body[0] == '#') {
    std::string_view digits = body.substr(1);
    int base = 10;
    if (!digits.empty() && digits[0] == 'x') {
      base = 16;
      digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    // An empty digit run is refused.
    bool ok = !digits.empty();
    for (const char c : digits) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else {
        ok = false;
        break;
      }
      value = value * base + d;
      // Stopping as soon as the value passes U+10FFFF keeps the uint64 from overflowing on long
      // digit runs. Before each step the value is at most 0x10FFFF, so value × 16 + 15 stays far
      // below 2^64.
      if (value > 0x10FFFF) {
        ok = false;
        break;
      }
    }
    // Code points outside the Char range, &#0; for one, are refused.
    if (!ok || !is_xml_char(static_cast<std::uint32_t>(value)))
      r.problem = "&" + std::string(body) + "; is not a permitted character";
    else
      r.code = static_cast<std::uint32_t>(value);
  } else {
    r.undefined = true;
  }
  return r;
}

// Builds the tree in one pass. run dispatches on the next byte, open elements wait on stack_, and
// each element joins its parent or becomes the root only when it closes, so an unclosed element
// never reaches the result.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view doc) : doc_(doc) {}

  std::expected<XisfElement, XisfError> run() {
    // A byte order mark is skipped only at the very start.
    if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    while (pos_ < doc_.size()) {
      if (doc_[pos_] == '<') {
        QUORB_TRY(markup());
      } else if (doc_[pos_] == '&') {
        QUORB_TRY(text_reference());
      } else {
        QUORB_TRY(text());
      }
    }
    // root_ is set only when a top-level xisf element closes, so "<xisf><a/>" also ends here.
    if (!root_) return std::unexpected(XisfError::malformed("missing xisf root element"));
    return std::move(*root_);
  }

 private:
  // Text with no open element, such as padding after the root, is checked but then dropped.
  void add_text(std::string_view s) {
    if (!stack_.empty()) stack_.back().text.append(s);
  }

  // Comparing the local name accepts a prefixed root. The match is case-sensitive, so <XISF/> is
  // dropped, and once a root exists any further top-level element is ignored.
  void attach(XisfElement element) {
    if (!stack_.empty()) {
      stack_.back().children.push_back(std::move(element));
    } else if (!root_ && element.local_name() == "xisf") {
      root_ = std::move(element);
    }
  }

  // Reads one run up to the next '<' or '&', or to the end of input.
  std::expected<void, XisfError> text() {
    const auto end = doc_.find_first_of("<&", pos_);
    const std::string_view s =
        doc_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
    if (!quorb_base::is_valid_utf8(s))
      return std::unexpected(syntax("invalid UTF-8 in text at byte " + std::to_string(pos_)));
    add_text(s);
    pos_ += s.size();
    return {};
  }

  // The body runs over name characters and '#', and must end at ';' with at least one byte. In "a
  // & b" the blank after '&' stops the scan short of ';', which is an error.
  std::expected<void, XisfError> text_reference() {
    const std::size_t start = pos_;
    std::size_t i = pos_ + 1;
    while (i < doc_.size() && doc_[i] != ';' && (is_name_char(doc_[i]) || doc_[i] == '#')) ++i;
    if (i >= doc_.size() || doc_[i] != ';' || i == start + 1)
      return std::unexpected(
          syntax("'&' at byte " + std::to_string(start) + " does not begin a reference"));
    const std::string_view body = doc_.substr(start + 1, i - start - 1);
    if (!quorb_base::is_valid_utf8(body))
      return std::unexpected(syntax("invalid UTF-8 in reference at byte " + std::to_string(start)));
    // pos_ moves past ';' before the body is resolved; on any failure the whole parse stops
    // anyway.
    pos_ = i + 1;
    const Resolved r = resolve_reference(body);
    if (r.undefined)
      return std::unexpected(
          XisfError::malformed("undefined XML entity &" + std::string(body) + ";"));
    if (!r.problem.empty())
      return std::unexpected(XisfError::malformed("invalid XML reference: " + r.problem));
    // The resolved code point is appended as UTF-8 to the open element's text.
    std::string ch;
    quorb_base::append_utf8(ch, r.code);
    add_text(ch);
    return {};
  }

  // from lies past the opening delimiter, so the opener's own characters cannot count as the
  // terminator. Errors quote the construct's start, which pos_ still holds.
  std::expected<void, XisfError> skip_past(std::string_view terminator, std::size_t from,
                                           const char* what) {
    const auto end = doc_.find(terminator, from);
    if (end == std::string_view::npos)
      return std::unexpected(
          syntax(std::string("unterminated ") + what + " at byte " + std::to_string(pos_)));
    pos_ = end + terminator.size();
    return {};
  }

  // Order matters here. Comments and CDATA are recognised before the generic '<!' refusal, and
  // DOCTYPE is matched without regard to case and reported as unsupported rather than malformed.
  std::expected<void, XisfError> markup() {
    const std::string_view rest = doc_.substr(pos_);
    if (rest.starts_with("<?")) return skip_past("?>", pos_ + 2, "processing instruction");
    if (rest.starts_with("<!--")) return skip_past("-->", pos_ + 4, "comment");
    // CDATA content is added verbatim; no reference or '<' inside it is interpreted.
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t from = pos_ + 9;
      const auto end = doc_.find("]]>", from);
      if (end == std::string_view::npos)
        return std::unexpected(
            syntax("unterminated CDATA section at byte " + std::to_string(pos_)));
      const std::string_view s = doc_.substr(from, end - from);
      if (!quorb_base::is_valid_utf8(s))
        return std::unexpected(syntax("invalid UTF-8 in CDATA at byte " + std::to_string(pos_)));
      add_text(s);
      pos_ = end + 3;
      return {};
    }
    if (quorb_base::starts_with_ascii_nocase(rest, "<!DOCTYPE"))
      return std::unexpected(XisfError::unsupported("XML document types"));
    if (rest.starts_with("<!"))
      return std::unexpected(syntax("invalid markup at byte " + std::to_string(pos_)));
    if (rest.starts_with("</")) return end_tag();
    return start_tag();
  }

  // The name must equal the open element's name byte for byte, prefix included. Blanks may precede
  // '>', but anything else there, such as an attribute, is malformed.
  std::expected<void, XisfError> end_tag() {
    const std::size_t start = pos_;
    std::size_t i = pos_ + 2;
    while (i < doc_.size() && is_name_char(doc_[i])) ++i;
    const std::string_view name = doc_.substr(pos_ + 2, i - pos_ - 2);
    while (i < doc_.size() && is_blank(doc_[i])) ++i;
    if (i >= doc_.size())
      return std::unexpected(syntax("unterminated end tag at byte " + std::to_string(start)));
    if (doc_[i] != '>' || name.empty())
      return std::unexpected(syntax("malformed end tag at byte " + std::to_string(start)));
    if (!quorb_base::is_valid_utf8(name))
      return std::unexpected(syntax("invalid UTF-8 in end tag at byte " + std::to_string(start)));
    if (stack_.empty())
      return std::unexpected(
          syntax("end tag </" + std::string(name) + "> without an open element"));
    if (stack_.back().name != name)
      return std::unexpected(syntax("end tag </" + std::string(name) + "> does not match <" +
                                    stack_.back().name + ">"));
    pos_ = i + 1;
    // Only a closed element is attached, so it reaches its parent with all its children.
    XisfElement done = std::move(stack_.back());
    stack_.pop_back();
    attach(std::move(done));
    return {};
  }

  // Scans to the '>' that ends the tag opened at pos_, skipping quoted values.
  std::expected<std::size_t, XisfError> tag_end() const {
    // A '>' inside a quoted value does not end the tag. Running out of input inside quotes is
    // reported as an attribute error, as for "<xisf a=\"1/>".
    char quote = 0;
    for (std::size_t i = pos_ + 1; i < doc_.size(); ++i) {
      const char c = doc_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i;
      }
    }
    if (quote) return std::unexpected(bad_attribute("unterminated quoted value"));
    return std::unexpected(syntax("unterminated tag at byte " + std::to_string(pos_)));
  }

  // For "<a x='1'/>" the body is "a x='1'/". The trailing '/' marks an empty element and is
  // dropped, the name is "a", and " x='1'" goes to attributes.
  std::expected<void, XisfError> start_tag() {
    QUORB_ASSIGN_OR_RETURN(const std::size_t end, tag_end());
    std::string_view body = doc_.substr(pos_ + 1, end - pos_ - 1);
    const std::size_t tag_pos = pos_;
    pos_ = end + 1;
    bool empty = false;
    if (body.ends_with('/')) {
      empty = true;
      body.remove_suffix(1);
    }
    if (!quorb_base::is_valid_utf8(body))
      return std::unexpected(syntax("invalid UTF-8 in tag at byte " + std::to_string(tag_pos)));
    std::size_t i = 0;
    if (body.empty() || !is_name_start(body[0]))
      return std::unexpected(syntax("malformed tag at byte " + std::to_string(tag_pos)));
    while (i < body.size() && is_name_char(body[i])) ++i;
    XisfElement element;
    element.name = std::string(body.substr(0, i));
    // Only white space may follow the name before attributes.
    if (i < body.size() && !is_blank(body[i]))
      return std::unexpected(syntax("malformed tag at byte " + std::to_string(tag_pos)));
    QUORB_ASSIGN_OR_RETURN(element.attributes, attributes(body.substr(i)));
    // Empty elements attach at once and never occupy the stack, so they do not count toward the
    // depth limit.
    if (empty) {
      attach(std::move(element));
      return {};
    }
    // At most kMaxDepth elements are open at a time. This keeps the finished tree's depth bounded,
    // which matters because destroying or copying nested XisfElement values recurses once per
    // level.
    if (stack_.size() >= kMaxDepth)
      return std::unexpected(XisfError::malformed("XML elements are nested deeper than " +
                                                  std::to_string(kMaxDepth) + " levels"));
    stack_.push_back(std::move(element));
    return {};
  }

  // Attribute-value normalisation: a CR LF pair, a lone CR, an LF and a tab each become one space.
  // References are resolved after that step, so "&#9;" survives as a real tab, and '<' is refused.
  // The reference body is everything up to the next ';', unlike the narrower scan in
  // text_reference.
  static std::expected<std::string, XisfError> normalise(std::string_view raw,
                                                         std::string_view key) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '\r') {
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        out += ' ';
      } else if (c == '\n' || c == '\t') {
        out += ' ';
      } else if (c == '<') {
        return std::unexpected(bad_attribute("'<' in the value of " + std::string(key)));
      } else if (c == '&') {
        const auto semi = raw.find(';', i + 1);
        if (semi == std::string_view::npos)
          return std::unexpected(
              bad_attribute("'&' without a reference in the value of " + std::string(key)));
        const std::string_view ref = raw.substr(i + 1, semi - i - 1);
        const Resolved r = resolve_reference(ref);
        if (r.undefined || !r.problem.empty())
          return std::unexpected(bad_attribute("bad reference &" + std::string(ref) +
                                               "; in the value of " + std::string(key)));
        quorb_base::append_utf8(out, r.code);
        i = semi;
      } else {
        out += c;
      }
    }
    return out;
  }

  // s starts right after the element name. Each attribute needs white space before it, a name,
  // '=', and a value in single or double quotes that ends at the next matching quote. Blanks may
  // surround '='.
  static std::expected<AttributeMap, XisfError> attributes(std::string_view s) {
    AttributeMap map;
    std::size_t i = 0;
    while (true) {
      const std::size_t before = i;
      while (i < s.size() && is_blank(s[i])) ++i;
      if (i >= s.size()) break;
      // Catches attributes run together, as in a="1"b="2".
      if (i == before)
        return std::unexpected(bad_attribute("attributes must be separated by white space"));
      const std::size_t name_start = i;
      while (i < s.size() && is_name_char(s[i])) ++i;
      const std::string_view key = s.substr(name_start, i - name_start);
      // An empty key means the next byte is a delimiter, such as a stray quote.
      if (key.empty())
        return std::unexpected(
            bad_attribute("unexpected character '" + std::string(1, s[i]) + "' in a tag"));
      while (i < s.size() && is_blank(s[i])) ++i;
      if (i >= s.size() || s[i] != '=')
        return std::unexpected(
            bad_attribute("attribute " + std::string(key) + " has no '=' and value"));
      ++i;
      while (i < s.size() && is_blank(s[i])) ++i;
      if (i >= s.size() || (s[i] != '"' && s[i] != '\''))
        return std::unexpected(
            bad_attribute("value of attribute " + std::string(key) + " is not quoted"));
      const char quote = s[i];
      const auto close = s.find(quote, i + 1);
      if (close == std::string_view::npos)
        return std::unexpected(bad_attribute("unterminated quoted value"));
      QUORB_ASSIGN_OR_RETURN(std::string value, normalise(s.substr(i + 1, close - i - 1), key));
      // emplace refuses a second value for the same name, which makes a duplicate an error rather
      // than letting one value win.
      if (!map.emplace(std::string(key), std::move(value)).second)
        return std::unexpected(bad_attribute("duplicate attribute " + std::string(key)));
      i = close + 1;
    }
    return map;
  }

  // doc_ only views the caller's header, which must outlive the builder.
  std::string_view doc_;
  std::size_t pos_ = 0;
  // Elements opened but not yet closed, innermost last.
  std::vector<XisfElement> stack_;
  std::optional<XisfElement> root_;
};

}  // namespace

// Each call uses a fresh builder, so no state carries over between headers.
std::expected<XisfElement, XisfError> parse_tree(std::string_view header) {
  return TreeBuilder(header).run();
}

}  // namespace xml
}  // namespace quorb_xisf
