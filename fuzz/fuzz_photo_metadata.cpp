// Fuzz driver of the EXIF reader: the photo metadata of a whole file (JPEG, PNG, TIFF, WebP,
// HEIF), its JSON form, and the input parsed as a bare TIFF-structured EXIF block.
#include <span>

#include "fuzz_input.hpp"
#include "quorb_image_io/photo_metadata.hpp"
#include "quorb_picture/exif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".img");
  const quorb_image_io::PhotoMetadata metadata = quorb_image_io::read_photo_metadata(input.path());
  (void)quorb_image_io::photo_metadata_json(metadata, 6000u, 4000u);
  (void)quorb_picture::exif::parse_tiff_block(std::span(data, size));
  return 0;
}
