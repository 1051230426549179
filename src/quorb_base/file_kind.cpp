// The extension table of file kinds.
#include "quorb_base/file_kind.hpp"

#include <utility>

#include "quorb_base/text.hpp"

namespace quorb_base {

// Scans the table in order with iequals_ascii and returns the first match; empty or unlisted text,
// including text that contains a dot, gives none.
std::optional<FileKind> kind_of_extension(std::string_view extension) noexcept {
  // Extensions are stored without their dot, in lower case; several spellings may name one kind,
  // so a new spelling is a new row.
  static constexpr std::pair<std::string_view, FileKind> kTable[] = {
      {"fit", FileKind::kFits},    {"fits", FileKind::kFits},       {"fts", FileKind::kFits},
      {"xisf", FileKind::kXisf},   {"xish", FileKind::kXisfHeader}, {"png", FileKind::kPng},
      {"jpg", FileKind::kJpeg},    {"jpeg", FileKind::kJpeg},       {"tif", FileKind::kTiff},
      {"tiff", FileKind::kTiff},   {"gif", FileKind::kGif},         {"webp", FileKind::kWebp},
      {"bmp", FileKind::kBmp},     {"ico", FileKind::kIco},         {"pbm", FileKind::kPnm},
      {"pgm", FileKind::kPnm},     {"ppm", FileKind::kPnm},         {"pam", FileKind::kPnm},
      {"tga", FileKind::kTga},     {"dds", FileKind::kDds},         {"hdr", FileKind::kHdr},
      {"exr", FileKind::kOpenExr}, {"ff", FileKind::kFarbfeld},     {"avif", FileKind::kAvif},
      {"qoi", FileKind::kQoi},
  };
  for (const auto& [name, kind] : kTable)
    if (iequals_ascii(extension, name)) return kind;
  return std::nullopt;
}

std::optional<std::string> name_extension(const std::filesystem::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Trailing slashes are dropped but one character always stays, so "stack.xisf//" becomes
  // "stack.xisf" and "/" stays "/"; only '/' separates names.
  const auto slash = s.rfind('/');
  const std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name such as ".png"; "trailing." yields the empty text, which
  // kind_of_extension then rejects.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<FileKind> kind_of_name(const std::filesystem::path& path) {
  const auto extension = name_extension(path);
  if (!extension) return std::nullopt;
  return kind_of_extension(*extension);
}

std::optional<FileKind> kind_of_std_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  // extension() keeps its dot, so fewer than two characters means no extension or a lone ".";
  // substr(1) drops the dot.
  if (extension.size() < 2) return std::nullopt;
  return kind_of_extension(std::string_view(extension).substr(1));
}

}  // namespace quorb_base
