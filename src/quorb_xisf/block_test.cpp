// Tests of block locations, text encodings, descriptors, codecs, checksums and shuffling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>

#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_xisf/block.hpp"
#include "quorb_xisf/internal/file.hpp"

namespace quorb_xisf {
namespace {

std::string error_text(const auto& r) {
  return r ? std::string("ok") : r.error().message();
}

std::expected<DataBlock, XisfError> block(AttributeMap attrs, std::string_view text = "",
                                          BlockSource src = MonolithicSource{100, 1000},
                                          std::optional<std::uint64_t> expected = std::nullopt) {
  return parse_block(attrs, text, nullptr, src, expected);
}

TEST(TextBlocks, Base64AndHex) {
  EXPECT_EQ(*decode_text_block("QQ", "base64"), Bytes{0x41});
  EXPECT_EQ(*decode_text_block("QQ==", " base64 "), Bytes{0x41});
  EXPECT_EQ(*decode_text_block("SGVs\nbG8=", "base64"), (Bytes{'H', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(*decode_text_block("4 1", "hex"), Bytes{0x41});
  EXPECT_EQ(*decode_text_block("", "hex"), Bytes{});
  EXPECT_EQ(error_text(decode_text_block("Q", "base64")),
            "malformed XISF: invalid Base64 data block");
  EXPECT_EQ(error_text(decode_text_block("QQ=A", "base64")),
            "malformed XISF: invalid Base64 data block");
  EXPECT_EQ(error_text(decode_text_block("414", "hex")),
            "malformed XISF: invalid Base16 data block");
  EXPECT_EQ(error_text(decode_text_block("41", "Base64")),
            "unsupported XISF: data block encoding \"Base64\"");
  EXPECT_EQ(error_text(decode_text_block("41", "base16")),
            "unsupported XISF: data block encoding \"base16\"");
}

TEST(ParseU64, Forms) {
  EXPECT_EQ(*parse_u64(" +42 "), 42u);
  EXPECT_EQ(*parse_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "0x10", "18446744073709551616", "1 2"})
    EXPECT_EQ(error_text(parse_u64(bad)),
              std::string("malformed XISF: invalid unsigned integer \"") + bad + "\"");
}

TEST(ParseBlock, LocationErrors) {
  const BlockSource header = DistributedSource{"."};
  const std::tuple<std::string, BlockSource, std::string> cases[] = {
      {"inline", MonolithicSource{}, "malformed XISF: invalid data block location \"inline\""},
      {"Inline:base64", MonolithicSource{},
       "malformed XISF: invalid data block location \"Inline:base64\""},
      {"inline :base64", MonolithicSource{},
       "malformed XISF: invalid data block location \"inline :base64\""},
      {"attachment:100:200", header, "malformed XISF: attached data block in an XISF header file"},
      {"attachment:100", MonolithicSource{100, 1000},
       "malformed XISF: invalid attachment location \"attachment:100\""},
      {"attachment:99:1", MonolithicSource{100, 1000},
       "malformed XISF: attachment 99:1 is outside the file"},
      {"attachment:100:901", MonolithicSource{100, 1000},
       "malformed XISF: attachment 100:901 is outside the file"},
      {"attachment:18446744073709551615:1", MonolithicSource{100, 1000},
       "malformed XISF: attachment range overflows"},
      {"attachment:0x10:5", MonolithicSource{100, 1000},
       "malformed XISF: invalid unsigned integer \"0x10\""},
      {"attachment:1:2:3", MonolithicSource{100, 1000},
       "malformed XISF: invalid unsigned integer \"2:3\""},
      {"embedded:", MonolithicSource{},
       "malformed XISF: invalid data block location \"embedded:\""},
      {"embedded", MonolithicSource{}, "malformed XISF: embedded block has no Data element"},
      {"path(/x)", MonolithicSource{},
       "malformed XISF: external data block \"path(/x)\" in a monolithic XISF file"},
      {"path(blocks.xisb)", header,
       "malformed XISF: invalid data block location \"path(blocks.xisb)\""},
      {"url(http://h/x)", header, "unsupported XISF: remote data block \"http://h/x\""},
      {"url(files:///x)", header, "unsupported XISF: remote data block \"files:///x\""},
      {"url(file://host/x)", header, "unsupported XISF: remote data block \"file://host/x\""},
      {"url(file:/x)", header, "malformed XISF: invalid file URL \"file:/x\""},
      {"url(file:///x%4)", header, "malformed XISF: invalid file URL \"file:///x%4\""},
      {"path(/nonexistent/q.xisb):zz", header, "I/O error: No such file or directory"},
  };
  for (const auto& [loc, src, want] : cases)
    EXPECT_EQ(error_text(block({{"location", loc}}, "", src)), want) << loc;
  EXPECT_EQ(error_text(block({})), "malformed XISF: data block has no location");
  auto ok = block({{"location", " attachment:+100:900 "}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(std::get<AttachmentLocation>(ok->location), (AttachmentLocation{100, 900}));
}

TEST(FinishBlock, Descriptors) {
  const auto with = [](AttributeMap extra, std::optional<std::uint64_t> expected = std::nullopt) {
    extra["location"] = "attachment:100:10";
    return block(extra, "", MonolithicSource{100, 1000}, expected);
  };
  const std::pair<AttributeMap, std::string> cases[] = {
      {{{"compression", "zlib+sh:1000"}},
       "malformed XISF: missing shuffle item size in \"zlib+sh:1000\""},
      {{{"compression", "zlib:1000:4"}},
       "malformed XISF: unexpected compression parameter in \"zlib:1000:4\""},
      {{{"compression", "zlib"}}, "malformed XISF: invalid compression descriptor \"zlib\""},
      {{{"compression", "zlib:1:2:3"}},
       "malformed XISF: invalid compression descriptor \"zlib:1:2:3\""},
      {{{"compression", "ZLIB:1000"}}, "unsupported XISF: compression codec \"ZLIB\""},
      {{{"compression", "zstd+sh:8:0"}}, "malformed XISF: shuffle item size is zero"},
      {{{"byteOrder", "Big"}}, "malformed XISF: invalid byte order \"Big\""},
      {{{"compression", "lz4:30"}, {"subblocks", "4,10:6,20:"}},
       "malformed XISF: invalid compression subblocks \"4,10:6,20:\""},
      {{{"compression", "lz4:30"}, {"subblocks", "4,10:5,20"}},
       "malformed XISF: subblocks hold 9 compressed and 30 uncompressed bytes; the block holds 10 "
       "and should expand to 30"},
  };
  for (const auto& [attrs, want] : cases) EXPECT_EQ(error_text(with(attrs)), want);
  auto b = with(
      {{"compression", "lz4+sh:4000:4"}, {"byteOrder", "big"}, {"subblocks", "4,2000:6,2000"}});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->big_endian);
  EXPECT_EQ(b->size, 4000u);
  EXPECT_EQ(b->compression->shuffle_item_size, 4u);
  EXPECT_EQ(b->compression->subblocks.size(), 2u);
  EXPECT_EQ(error_text(with({}, 11)),
            "malformed XISF: data block size 10 does not match the expected 11");
  EXPECT_EQ(error_text(with({}, 9)),
            "malformed XISF: data block size 10 does not match the expected 9");
  EXPECT_EQ(error_text(with({{"compression", "zlib:50"}}, 51)),
            "malformed XISF: declared uncompressed size 50 does not match the expected 51");
  EXPECT_TRUE(with({{"compression", "zlib:50"}}, 50));
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7) % 13);
  return b;
}

Bytes zlib_of(const Bytes& in) {
  uLongf n = compressBound(in.size());
  Bytes out(n);
  compress(out.data(), &n, in.data(), in.size());
  out.resize(n);
  return out;
}

DataBlock inline_block(const Bytes& stored, CompressionCodec codec, std::uint64_t size) {
  DataBlock b;
  b.location = InlineLocation{stored.size()};
  b.bytes = stored;
  b.size = size;
  b.compression = CompressionInfo{codec, size, std::nullopt, {}};
  return b;
}

std::expected<Bytes, XisfError> run(const DataBlock& b) {
  internal::MemoryReader r(*b.bytes);
  return decompress(r, b, *b.compression);
}

TEST(Decompress, EveryCodecAndItsFailures) {
  const Bytes data = pattern(5000);
  const Bytes z = zlib_of(data);
  EXPECT_EQ(*run(inline_block(z, CompressionCodec::kZlib, 5000)), data);
  EXPECT_EQ(error_text(run(inline_block(z, CompressionCodec::kZlib, 4999))),
            "malformed XISF: decompressed 5000 bytes; expected 4999");
  EXPECT_EQ(error_text(run(inline_block(z, CompressionCodec::kZlib, 6000))),
            "malformed XISF: decompressed 5000 bytes; expected 6000");
  Bytes broken = z;
  broken[5] ^= 0xFF;
  EXPECT_THAT(error_text(run(inline_block(broken, CompressionCodec::kZlib, 5000))),
              testing::StartsWith("I/O error: "));

  Bytes lz(LZ4_compressBound(5000));
  lz.resize(LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                 reinterpret_cast<char*>(lz.data()), 5000, lz.size()));
  EXPECT_EQ(*run(inline_block(lz, CompressionCodec::kLz4, 5000)), data);
  EXPECT_EQ(*run(inline_block(lz, CompressionCodec::kLz4Hc, 5000)), data);
  EXPECT_THAT(error_text(run(inline_block(lz, CompressionCodec::kLz4, 4999))),
              testing::StartsWith("malformed XISF: invalid LZ4 block: "));
  EXPECT_EQ(error_text(run(inline_block(lz, CompressionCodec::kLz4, 5001))),
            "malformed XISF: decompressed 5000 bytes; expected 5001");

  Bytes zs(ZSTD_compressBound(5000));
  zs.resize(ZSTD_compress(zs.data(), zs.size(), data.data(), 5000, 3));
  EXPECT_EQ(*run(inline_block(zs, CompressionCodec::kZstd, 5000)), data);
  EXPECT_EQ(error_text(run(inline_block(zs, CompressionCodec::kZstd, 4000))),
            "malformed XISF: decompressed 4001 bytes; expected 4000");
  Bytes cut(zs.begin(), zs.end() - 3);
  EXPECT_THAT(error_text(run(inline_block(cut, CompressionCodec::kZstd, 5000))),
              testing::StartsWith("malformed XISF: invalid zstd stream: "));
}

TEST(Decompress, AbsurdDeclaredSizesCostNoMemory) {
  const Bytes z = zlib_of(pattern(100));
  // Far beyond what deflate can produce from these bytes: refused by size, not by allocation.
  EXPECT_EQ(error_text(run(inline_block(z, CompressionCodec::kZlib, std::uint64_t{1} << 60))),
            "malformed XISF: decompressed 100 bytes; expected 1152921504606846976");
  EXPECT_EQ(error_text(run(inline_block(z, CompressionCodec::kLz4, std::uint64_t{1} << 60))),
            "malformed XISF: invalid LZ4 block: malformed data or output larger than 7168 bytes");
}

TEST(Decompress, SubblocksAndTruncation) {
  const Bytes a = pattern(300), b = pattern(200);
  const Bytes za = zlib_of(a), zb = zlib_of(b);
  Bytes stored = za;
  stored.insert(stored.end(), zb.begin(), zb.end());
  DataBlock blk = inline_block(stored, CompressionCodec::kZlib, 500);
  blk.compression->subblocks = {{za.size(), 300}, {zb.size(), 200}};
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(*run(blk), want);
  DataBlock shorter = blk;
  shorter.bytes->pop_back();
  EXPECT_EQ(error_text(run(shorter)), "malformed XISF: compressed data block is truncated");
  internal::MemoryReader r(std::span(*blk.bytes).first(10));
  EXPECT_EQ(error_text(read_block_bytes(r, 11)),
            "malformed XISF: decompressed 10 bytes; expected 11");
}

TEST(Unshuffle, PlanesAndTail) {
  const Bytes in{0, 4, 1, 5, 2, 6, 3, 7, 8, 9};
  EXPECT_EQ(unshuffle(in, 4), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(unshuffle(Bytes{1, 2, 3}, 4), (Bytes{1, 2, 3}));
}

TEST(Checksum, AlgorithmsCaseAndMismatch) {
  const Bytes abc{'a', 'b', 'c'};
  const auto check = [&](const std::string& sum) {
    internal::MemoryReader r(abc);
    return error_text(verify_checksum(sum, r));
  };
  EXPECT_EQ(check("sha1:a9993e364706816aba3e25717850c26c9cd0d89d"), "ok");
  EXPECT_EQ(check("sha-1: A9993E364706816ABA3E25717850C26C9CD0D89D"), "ok");
  EXPECT_EQ(check("sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), "ok");
  EXPECT_EQ(check("sha-256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            "ok");
  EXPECT_EQ(check("sha3-256:3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"),
            "ok");
  EXPECT_EQ(check(" sha1 :a9993e364706816aba3e25717850c26c9cd0d89d"), "ok");
  EXPECT_EQ(check("md5:900150983cd24fb0d6963f7d28e17f72"),
            "unsupported XISF: checksum algorithm \"md5\"");
  EXPECT_EQ(check("sha1"), "malformed XISF: invalid checksum \"sha1\"");
  EXPECT_EQ(
      check("sha1:"),
      "malformed XISF: checksum mismatch: expected , got a9993e364706816aba3e25717850c26c9cd0d89d");
}

class XisbIndex : public testing::Test {
 protected:
  static void put64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
  }
  // Writes a data-blocks file with one node per entry of `nodes`: (next, [(id, pos, len)]).
  std::filesystem::path write(
      const std::vector<std::pair<std::uint64_t, std::vector<std::array<std::uint64_t, 3>>>>& nodes,
      std::uint32_t claimed = 0) {
    std::string s = "XISB0100";
    put64(s, 0);
    for (const auto& [next, elements] : nodes) {
      const std::uint32_t n = claimed ? claimed : static_cast<std::uint32_t>(elements.size());
      for (int i = 0; i < 4; ++i) s += static_cast<char>(n >> (8 * i));
      s.append(4, '\0');
      put64(s, next);
      for (const auto& e : elements) {
        put64(s, e[0]), put64(s, e[1]), put64(s, e[2]), put64(s, 0), put64(s, 0);
      }
    }
    s.append(64, 'D');
    const auto path = dir_ / "blocks.xisb";
    std::ofstream(path, std::ios::binary) << s;
    return path;
  }
  std::string lookup(std::uint64_t id) {
    const auto path = dir_ / "blocks.xisb";
    auto r = find_indexed_block(path, std::filesystem::file_size(path), id);
    if (!r) return r.error().message();
    return std::to_string(r->first) + "+" + std::to_string(r->second);
  }
  quorb_base::test_support::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(XisbIndex, LookupAcrossNodesLoopsAndMisses) {
  // Node 1 at 16 holds two elements (96 bytes) and links to node 2 at 112.
  write({{112, {{31, 0, 4}, {7, 150, 4}}}, {0, {{31, 150, 8}}}});
  const std::string prefix = "malformed XISF: " + (dir_ / "blocks.xisb").string() + ": ";
  EXPECT_EQ(lookup(7), "150+4");
  EXPECT_EQ(lookup(31), "150+8");  // the free element of node 1 is skipped
  EXPECT_EQ(lookup(0x1f0), prefix + "the block index has no block 0x1f0");
  write({{16, {{1, 60, 4}}}});
  EXPECT_EQ(lookup(2), prefix + "the block index loops");
  write({{0, {{1, 60, 4}}}}, 1000);
  EXPECT_EQ(lookup(1), prefix + "the block index is truncated");
  write({{0, {{1, 60, 4000}}}});
  EXPECT_EQ(lookup(1), prefix + "block 0x1 is outside the file");
  // All eight bytes of the signature count.
  const auto path = write({{0, {{1, 60, 4}}}});
  std::fstream(path, std::ios::binary | std::ios::in | std::ios::out).seekp(4) << "0200";
  EXPECT_EQ(lookup(1), prefix + "not an XISF data blocks file");
}

TEST(PropertyBlocks, LocationsAndDataElements) {
  const auto bytes_of = [](const std::string& location, std::vector<XisfElement> children = {}) {
    XisfElement e;
    e.name = "Property";
    e.attributes = {{"location", location}};
    e.text = "4142";
    e.children = std::move(children);
    auto r = element_block_bytes(e, std::nullopt);
    return r ? std::string(r->first.begin(), r->first.end()) : r.error().message();
  };
  XisfElement data;
  data.name = "xisf:Data";
  data.text = "QUI=";
  EXPECT_EQ(bytes_of(" inline:hex "), "AB");
  EXPECT_EQ(bytes_of("embedded"), "malformed XISF: embedded block has no Data element");
  EXPECT_EQ(bytes_of("embedded", {data}), "malformed XISF: Data element has no encoding");
  data.attributes = {{"encoding", "base64"}};
  EXPECT_EQ(bytes_of("embedded", {data}), "AB");
  EXPECT_EQ(bytes_of("attachment:1:2"),
            "malformed XISF: data block \"attachment:1:2\" was not loaded");
  // parse_block words a Data element without encoding as a missing attribute.
  XisfElement bare;
  bare.name = "Data";
  EXPECT_EQ(error_text(parse_block({{"location", "embedded"}}, "", &bare, MonolithicSource{}, {})),
            "malformed XISF: Data is missing encoding");
}

TEST_F(XisbIndex, ExternalLocationsStayInsideTheHeaderDirectory) {
  write({{0, {{31, 60, 4}}}});
  const BlockSource src = DistributedSource{dir_};
  for (const std::string id : {"0x1F", "0X1f", " 31 "}) {
    auto ok = block({{"location", "path(@header_dir/blocks.xisb):" + id}}, "", src);
    ASSERT_TRUE(ok) << id << ": " << ok.error().message();
    EXPECT_EQ(std::get<ExternalLocation>(ok->location).position, 60u) << id;
  }
  // Scheme and host are compared without regard to case.
  for (const std::string url : {"file://localhost", "FILE://LocalHost"}) {
    auto whole =
        block({{"location", "url(" + url + (dir_ / "blocks.xisb").string() + ")"}}, "", src);
    ASSERT_TRUE(whole) << url << ": " << whole.error().message();
    EXPECT_EQ(std::get<ExternalLocation>(whole->location).size,
              std::filesystem::file_size(dir_ / "blocks.xisb"));
  }
  std::filesystem::create_directories(dir_ / "sub");
  const BlockSource inner = DistributedSource{dir_ / "sub"};
  EXPECT_EQ(
      error_text(block({{"location", "path(@header_dir/../blocks.xisb)"}}, "", inner)),
      "unsupported XISF: external data block \"path(@header_dir/../blocks.xisb)\" lies outside "
      "the header directory");
  EXPECT_EQ(error_text(block({{"location", "path(/dev/null)"}}, "", src)),
            "unsupported XISF: external data block \"path(/dev/null)\" is not a regular file");
}

}  // namespace
}  // namespace quorb_xisf
