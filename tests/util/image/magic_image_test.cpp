// MagicImage against independent readers: ImageMagick for pixels, quality and sampling,
// exiftool and exiv2 for the EXIF block, plus a plain walk over segments and chunks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "support/image_tools.hpp"
#include "support/temp_dir.hpp"
#include "util/image/exif_date_time.hpp"
#include "util/image/exif_orientation.hpp"
#include "util/image/jpeg_codec.hpp"
#include "util/image/jpeg_container.hpp"
#include "util/image/magic_image.hpp"

namespace veldari {
namespace {

using test::Bytes;
using test::quote;
using test::run;
using util::image::MagicImage;
using util::image::PixelLayout;

// The six bytes that stand before the TIFF data in an APP1 segment holding EXIF. The block that
// MagicImage hands out leaves them off: a segment with nothing but these bytes gives an empty
// block in the header-only test below.
const Bytes EXIF_HEADER = {'E', 'x', 'i', 'f', 0, 0};

// A small photo-like JPEG from ImageMagick with EXIF written by exiftool (capture time,
// orientation, camera) and a maker note written by exiv2.
std::filesystem::path make_exif_jpeg(const test::TempDir& dir, const std::string& name,
                                     int orientation = 6) {
  const auto file = dir / name;
  run("convert -size 64x48 plasma:fractal -seed 7 -quality 92 " + quote(file));
  // The # after the tag name makes exiftool take the raw number, so 6 is stored as 6 instead of
  // being looked up as a description.
  run("exiftool -q -overwrite_original -DateTimeOriginal='2024:05:06 07:08:09' -Make=Veldari "
      "-Model=TrailCam -Orientation#=" +
      std::to_string(orientation) + " " + quote(file));
  // Four bytes of type Undefined; the carry-over test expects exiv2 to print the same decimal
  // numbers from the saved copy.
  run("exiv2 -M'set Exif.Photo.MakerNote Undefined 86 101 108 100' " + quote(file));
  return file;
}

// Throws instead of using an ASSERT, because those need a function that returns void; googletest
// reports the exception as a failure of the calling test. The file stays at `out`, so callers can
// run the outside tools on it afterwards.
Bytes save_and_read(const MagicImage& image, const std::filesystem::path& out) {
  auto saved = image.save(out);
  if (!saved) throw std::runtime_error(saved.error().message);
  return test::read_bytes(out);
}

// Keeps file order and repeats, so callers can check both position and count.
std::vector<std::uint8_t> markers_of(const std::vector<test::JpegSegment>& segments) {
  std::vector<std::uint8_t> out;
  for (const auto& s : segments) out.push_back(s.marker);
  return out;
}

std::vector<std::string> types_of(const std::vector<test::PngChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.type);
  return out;
}

// The size is compared first, since std::equal reads as many bytes as the prefix has and would run
// past a shorter input.
bool starts_with(const Bytes& bytes, const Bytes& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// --- JPEG carry-over -------------------------------------------------------------------------

TEST(MagicImageJpeg, CarriesTheExifBlockRightAfterJfif) {
  test::TempDir dir;
  const auto src = make_exif_jpeg(dir, "in.jpg");
  const auto out = dir / "out.jpg";
  auto image = MagicImage::open(src);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->format(), util::image::ImageFormat::Jpeg);
  // Orientation 6 asks a viewer for a quarter turn. It is reported but not applied: the saved copy
  // is still 64x48 below, where a turned one would be 48x64.
  EXPECT_EQ(image->orientation(), 6);
  // The source was made at quality 92 and the copy must read as 75 below, so the source's quality
  // is not carried over.
  const Bytes written = save_and_read(*image, out);

  // The block is carried byte for byte, as exiftool sees both files.
  const Bytes source_block = test::exiftool_exif_block(src);
  // exiftool prints nothing for a file without EXIF, so two missing blocks would compare equal
  // below.
  ASSERT_FALSE(source_block.empty());
  EXPECT_EQ(test::exiftool_exif_block(out), source_block);
  ASSERT_TRUE(image->exif());
  EXPECT_EQ(*image->exif(), source_block);

  // Tags read back by exiv2, the second EXIF reader; orientation kept as stored.
  auto exiv2 = [&](const std::string& key) {
    // -Pv prints the bare value and a line end, which is why the expected strings end in a
    // newline.
    return run("exiv2 -q -K " + key + " -Pv " + quote(out));
  };
  EXPECT_EQ(exiv2("Exif.Photo.DateTimeOriginal"), "2024:05:06 07:08:09\n");
  EXPECT_EQ(exiv2("Exif.Image.Orientation"), "6\n");
  EXPECT_EQ(exiv2("Exif.Photo.MakerNote"), "86 101 108 100\n");

  // Segment order: JFIF APP0, then the one EXIF APP1, then the encoder's tables.
  const auto segments = test::jpeg_segments(written);
  // Stops the test when there are fewer, as the next lines index the first segments.
  ASSERT_GE(segments.size(), 3u);
  EXPECT_EQ(segments[0].marker, 0xE0);
  EXPECT_TRUE(starts_with(segments[0].payload, {'J', 'F', 'I', 'F', 0}));
  EXPECT_EQ(segments[1].marker, 0xE1);
  EXPECT_TRUE(starts_with(segments[1].payload, EXIF_HEADER));
  const auto markers = markers_of(segments);
  // The position check above would also pass with a second EXIF segment further on, so the count
  // is checked too.
  EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE1), 1);

  // Encoder settings as ImageMagick reads them; pixels as stored (not turned).
  EXPECT_EQ(run("identify -format '%Q %[jpeg:sampling-factor] %wx%h' " + quote(out)),
            "75 1x1,1x1,1x1 64x48");
  // jpeg_segments stops at the start of scan and the frame header comes before that, so it is in
  // the list. A progressive file would have 0xC2 instead.
  EXPECT_NE(std::find(markers.begin(), markers.end(), 0xC0), markers.end()) << "baseline SOF0";
}

// Both decoders read the same file, so the loss from encoding is the same for both and what
// remains is the difference between the decoders. The source has orientation 6, which neither side
// applies, so the samples line up by index.
TEST(MagicImageJpeg, PixelsMatchAnIndependentDecoder) {
  test::TempDir dir;
  const auto src = make_exif_jpeg(dir, "in.jpg");
  // Progressive files go through the library's whole-image buffers, which the memory budget
  // bounds; an ordinary one must still open.
  const auto progressive = dir / "progressive.jpg";
  run("convert " + quote(src) + " -interlace JPEG -quality 85 " + quote(progressive));
  // With -n exiftool prints the encoding process as a number, 2 for progressive. A baseline file
  // here would leave the progressive path untested.
  ASSERT_EQ(test::exiftool_tag(progressive, "EncodingProcess"), "2");
  for (const auto& file : {src, progressive}) {
    SCOPED_TRACE(file.filename().string());
    auto image = MagicImage::open(file);
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_EQ(image->image().layout, PixelLayout::Rgb);
    const Bytes reference = test::magick_pixels(file, "rgb");
    // Equal sizes, here 64 * 48 * 3 = 9216 bytes, let the loop use one index for both buffers.
    ASSERT_EQ(reference.size(), image->image().pixels.size());
    // Two IDCT implementations may differ by a level here and there, no more.
    int worst = 0;
    // Keeps the largest difference, so a bad decode gives one failure showing its size and not one
    // per sample.
    for (std::size_t i = 0; i < reference.size(); ++i) {
      worst = std::max(worst, std::abs(int{reference[i]} - int{image->image().pixels[i]}));
    }
    EXPECT_LE(worst, 2);
  }
}

// Calls the codec directly with budgets around the decoded size, from one byte too few to plenty.
TEST(MagicImageJpeg, MemoryBudgetCoversTheLibrarysWholeImageBuffers) {
  test::TempDir dir;
  const auto baseline = dir / "baseline.jpg";
  const auto progressive = dir / "progressive.jpg";
  run("convert -size 64x48 plasma:fractal -seed 5 -quality 85 " + quote(baseline));
  run("convert " + quote(baseline) + " -interlace JPEG " + quote(progressive));
  // 9216 bytes, so the first budget is 13312. A progressive decode also holds the coefficients of
  // the whole image, two bytes each in libjpeg; for the brightness channel alone that is 64 * 48 *
  // 2 = 6144 bytes, more than the 4096 to spare.
  const std::size_t pixels = 64 * 48 * 3;
  // Just the pixels plus a little: a baseline file streams and fits, a progressive one needs
  // its coefficient buffer on top and does not.
  EXPECT_TRUE(util::image::jpeg::decode(test::read_bytes(baseline), pixels + 4096));
  EXPECT_FALSE(util::image::jpeg::decode(test::read_bytes(progressive), pixels + 4096));
  // The same file passes with 9216 + 65536 = 74752 bytes, so the refusal above came from the
  // budget and not from the file.
  EXPECT_TRUE(util::image::jpeg::decode(test::read_bytes(progressive), pixels + 64 * 1024));
  // 9215 bytes: the decoded pixels count against the budget as well, so one byte short is refused
  // even for a baseline file.
  EXPECT_FALSE(util::image::jpeg::decode(test::read_bytes(baseline), pixels - 1));
}

TEST(MagicImageJpeg, WithoutExifWritesNoExifSegment) {
  test::TempDir dir;
  const auto src = dir / "plain.jpg";
  run("convert -size 40x30 gradient:green-yellow " + quote(src));
  auto image = MagicImage::open(src);
  ASSERT_TRUE(image);
  // No value at all, which is a different state from the empty block in the next test.
  EXPECT_FALSE(image->exif());
  const auto segments = test::jpeg_segments(save_and_read(*image, dir / "out.jpg"));
  // Stricter than the absence of EXIF: an APP1 segment with other contents would fail here as
  // well.
  for (const auto& s : segments) EXPECT_NE(s.marker, 0xE1);
  EXPECT_TRUE(test::exiftool_exif_block(dir / "out.jpg").empty());
}

TEST(MagicImageJpeg, HeaderOnlyExifIsKeptAsAnEmptyBlock) {
  test::TempDir dir;
  const auto plain = dir / "plain.jpg";
  run("convert -size 16x16 xc:orange " + quote(plain));
  Bytes bytes = test::read_bytes(plain);
  // The length 0x0008 counts its own two bytes and the six of the header, which leaves no TIFF
  // data.
  const Bytes app1 = {0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0};
  // Offset 2 is just after SOI, so in the source the segment comes before JFIF. The copy is still
  // expected to have it at index 1.
  bytes.insert(bytes.begin() + 2, app1.begin(), app1.end());
  test::write_file(dir / "in.jpg", bytes);

  auto image = MagicImage::open(dir / "in.jpg");
  ASSERT_TRUE(image);
  // Presence and emptiness are separate: a block that is set but empty makes save write the bare
  // header again, while a missing block writes no segment.
  ASSERT_TRUE(image->exif());
  EXPECT_TRUE(image->exif()->empty());
  const auto segments = test::jpeg_segments(save_and_read(*image, dir / "out.jpg"));
  ASSERT_GE(segments.size(), 2u);
  EXPECT_EQ(segments[1].marker, 0xE1);
  EXPECT_EQ(segments[1].payload, EXIF_HEADER);
}

TEST(MagicImageJpeg, XmpAndOtherMetadataAreDropped) {
  test::TempDir dir;
  const auto src = make_exif_jpeg(dir, "in.jpg");
  // Three other kinds of metadata: XMP shares the APP1 marker with EXIF, while the comment and
  // IPTC use segments of their own.
  run("exiftool -q -overwrite_original -XMP-dc:Title=Fox -Comment=hello -IPTC:Keywords=fox " +
      quote(src));
  // Shows that the source really has the title. exiftool_tag gives an empty string for an absent
  // tag, so the title check on the copy would otherwise prove nothing.
  ASSERT_EQ(test::exiftool_tag(src, "XMP-dc:Title"), "Fox");
  auto image = MagicImage::open(src);
  ASSERT_TRUE(image);
  const auto out = dir / "out.jpg";
  const auto segments = test::jpeg_segments(save_and_read(*image, out));
  EXPECT_EQ(test::exiftool_tag(out, "XMP-dc:Title"), "");
  EXPECT_EQ(test::exiftool_tag(out, "Comment"), "");
  EXPECT_EQ(test::exiftool_tag(out, "IPTC:Keywords"), "");
  EXPECT_EQ(test::exiftool_tag(out, "DateTimeOriginal"), "2024:05:06 07:08:09");
  // XMP would show up as a second APP1 segment. Together with the capture time read above, a count
  // of one means that EXIF alone was kept under that marker.
  int app1 = 0;
  for (const auto& s : segments) app1 += s.marker == 0xE1;
  EXPECT_EQ(app1, 1);
}

TEST(MagicImageJpeg, GreyStaysOneComponent) {
  test::TempDir dir;
  const auto src = dir / "grey.jpg";
  run("convert -size 24x24 gradient: -colorspace Gray " + quote(src));
  auto image = MagicImage::open(src);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->image().layout, PixelLayout::Grey);
  // Called for the file it leaves behind; exiftool reads that, so the returned bytes are not used.
  save_and_read(*image, dir / "out.jpg");
  EXPECT_EQ(test::exiftool_tag(dir / "out.jpg", "ColorComponents"), "1");
}

TEST(MagicImageJpeg, CmykBecomesRgb) {
  test::TempDir dir;
  const auto src = dir / "cmyk.jpg";
  run("convert -size 16x16 xc:'rgb(200,40,30)' -colorspace CMYK -quality 95 " + quote(src));
  // Makes sure the source has four components; an RGB one would pass the rest without reaching the
  // conversion.
  ASSERT_EQ(test::exiftool_tag(src, "ColorComponents"), "4");
  auto image = MagicImage::open(src);
  ASSERT_TRUE(image) << image.error().message;
  ASSERT_EQ(image->image().layout, PixelLayout::Rgb);
  // A pixel near the middle of a flat image. The tolerance of 8 takes in rounding and JPEG loss,
  // yet an inverted red would read 55 and a red swapped with green 40, both far outside it.
  EXPECT_NEAR(image->image().sample(8, 8, 0), 200, 8);
  EXPECT_NEAR(image->image().sample(8, 8, 1), 40, 8);
  EXPECT_NEAR(image->image().sample(8, 8, 2), 30, 8);
  save_and_read(*image, dir / "out.jpg");
  EXPECT_EQ(test::exiftool_tag(dir / "out.jpg", "ColorComponents"), "3");
}

// --- PNG carry-over --------------------------------------------------------------------------

TEST(MagicImagePng, ExifChunkWrittenJustBeforeIend) {
  test::TempDir dir;
  const auto src = dir / "in.png";
  // The PNG24: prefix forces 8-bit RGB, whatever ImageMagick would choose for these colours.
  run("convert -size 20x10 gradient:red-blue PNG24:" + quote(src));
  run("exiftool -q -overwrite_original -DateTimeOriginal='2023:01:02 03:04:05' -Orientation#=3 " +
      quote(src));
  // A text entry that must not reach the copy; both the list of allowed chunk types and the Title
  // check below would show it.
  run("exiftool -q -overwrite_original -PNG:Title=gone " + quote(src));
  auto image = MagicImage::open(src);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->format(), util::image::ImageFormat::Png);
  EXPECT_EQ(image->orientation(), 3);
  const auto out = dir / "out.png";
  const auto chunks = test::png_chunks(save_and_read(*image, out));
  const auto types = types_of(chunks);
  // IHDR, IDAT, eXIf and IEND are the least a good copy can have. The bound also keeps the index
  // size() - 2 in range.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types[types.size() - 2], "eXIf");
  EXPECT_EQ(types.back(), "IEND");
  // Checks against a set of allowed types and not an exact sequence, since the image data may be
  // split over several IDAT chunks.
  for (const auto& t : types)
    EXPECT_TRUE(t == "IHDR" || t == "IDAT" || t == "eXIf" || t == "IEND") << t;
  // png_chunks records a wrong CRC without failing, so it has to be checked here.
  for (const auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;
  EXPECT_EQ(test::exiftool_exif_block(out), test::exiftool_exif_block(src));
  EXPECT_EQ(test::exiftool_tag(out, "DateTimeOriginal"), "2023:01:02 03:04:05");
  EXPECT_EQ(test::exiftool_tag(out, "Title"), "");
  // PNG is lossless, so equality is demanded where the JPEG tests allow a small difference.
  EXPECT_EQ(test::magick_pixels(out, "rgb"), test::magick_pixels(src, "rgb"));
}

TEST(MagicImagePng, TwoExifChunksBecomeOneHoldingTheFirst) {
  test::TempDir dir;
  const auto base = dir / "base.png";
  run("convert -size 8x8 xc:teal PNG24:" + quote(base));
  const Bytes first = test::text_bytes("MM\0*\0\0\0\x08\0\0first");
  const Bytes second = test::text_bytes("II*\0\x08\0\0\0\0\0second");
  // Both chunks are complete, with their own CRC, and follow each other in the file, so a reader
  // meets `first` before `second`.
  Bytes extra = test::png_chunk_bytes("eXIf", first);
  const Bytes more = test::png_chunk_bytes("eXIf", second);
  extra.insert(extra.end(), more.begin(), more.end());
  test::write_file(dir / "in.png", test::png_insert_before_iend(test::read_bytes(base), extra));

  auto image = MagicImage::open(dir / "in.png");
  ASSERT_TRUE(image) << image.error().message;
  const auto chunks = test::png_chunks(save_and_read(*image, dir / "out.png"));
  int count = 0;
  for (const auto& c : chunks) {
    if (c.type != "eXIf") continue;
    ++count;
    EXPECT_EQ(c.data, first);
    EXPECT_TRUE(c.crc_ok);
  }
  // Without the count the loop would also pass on a copy that has no eXIf chunk.
  EXPECT_EQ(count, 1);
}

TEST(MagicImagePng, PngDataUnderAJpgNameStaysPng) {
  test::TempDir dir;
  const auto src = dir / "photo.jpg";
  run("convert -size 12x12 xc:gold PNG24:" + quote(dir / "photo.png"));
  run("exiftool -q -overwrite_original -DateTimeOriginal='2022:02:02 02:02:02' " +
      quote(dir / "photo.png"));
  // The rename comes after the tools have finished, so the bytes are PNG data beneath a name that
  // says JPEG.
  std::filesystem::rename(dir / "photo.png", src);
  auto image = MagicImage::open(src);
  ASSERT_TRUE(image) << image.error().message;
  // The format follows from the contents, not from the extension.
  EXPECT_EQ(image->format(), util::image::ImageFormat::Png);
  const auto out = dir / "copy.jpg";
  const Bytes written = save_and_read(*image, out);
  // The eight-byte PNG signature. The target name ends in .jpg as well, so save goes by the
  // image's format and not by the name it is given.
  EXPECT_TRUE(starts_with(written, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  EXPECT_EQ(test::exiftool_tag(out, "FileType"), "PNG");
  EXPECT_EQ(test::exiftool_tag(out, "DateTimeOriginal"), "2022:02:02 02:02:02");
}

// Layouts after decoding, checked against ImageMagick's reading of source and output.
struct PngLayoutCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits and underscores.
  const char* name;
  const char* make;  // ImageMagick arguments after "convert"; the file name follows
  PixelLayout layout;
  // Bits per sample after decoding, not in the source: the 1-bit and 4-bit cases expect 8.
  int depth;
  const char* map;  // ImageMagick pixel map for comparing
};

class MagicImagePngLayout : public testing::TestWithParam<PngLayoutCase> {};

// Takes one source made by ImageMagick through open and save. The decoded image is checked for
// layout and depth and the copy for its header fields; then the source's pixels are compared with
// the copy and with the samples in memory.
TEST_P(MagicImagePngLayout, DecodesAndWritesItsOwnLayout) {
  const auto& c = GetParam();
  test::TempDir dir;
  const auto src = dir / "in.png";
  const std::string make = c.make;
  // Arguments ending in a colon end in a format prefix such as PNG48:, which has to touch the file
  // name to apply to it. Other arguments need a space, or the last one would run into the name.
  run("convert " + make + (make.back() == ':' ? "" : " ") + quote(src));
  auto image = MagicImage::open(src);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->image().layout, c.layout);
  EXPECT_EQ(image->image().bit_depth, c.depth);
  const auto out = dir / "out.png";
  save_and_read(*image, out);
  // The copy has the decoded depth, so a 1-bit source comes out as an 8-bit file.
  EXPECT_EQ(test::exiftool_tag(out, "BitDepth"), std::to_string(c.depth));
  // Matters for the interlaced case: its copy is expected in plain row order.
  EXPECT_EQ(test::exiftool_tag(out, "Interlace"), "0");
  // Indexed by the number behind PixelLayout, so it depends on the enumerators' values: 2 has to
  // be grey with alpha, 3 RGB and 4 RGBA to give the PNG colour types 4, 2 and 6. Reordering the
  // enum means reordering this table.
  const int colour_type[] = {0, 0, 4, 2, 6};
  EXPECT_EQ(test::exiftool_tag(out, "ColorType"),
            std::to_string(colour_type[static_cast<int>(c.layout)]));
  // The two files may store their pixels differently, as with a palette source, so they are
  // compared after ImageMagick has brought both to the same map and depth.
  EXPECT_EQ(test::magick_pixels(out, c.map, c.depth), test::magick_pixels(src, c.map, c.depth));
  // The decoded samples themselves equal ImageMagick's.
  const Bytes reference = test::magick_pixels(src, c.map, c.depth);
  // Works byte for byte because the buffer has the form of the tool's raw output: rows without
  // padding, and 16-bit samples with the high byte first. For rgb16 that is 9 * 7 * 3 * 2 = 378
  // bytes.
  EXPECT_EQ(reference, image->image().pixels);
}

// Sources below 8 bits are expected as 8-bit samples, a palette as RGB, or as RGBA when it has a
// transparent entry, and 16-bit sources keep their depth.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MagicImagePngLayout,
    testing::Values(
        PngLayoutCase{"grey8",
                      "-size 9x7 gradient: -define png:color-type=0 -define png:bit-depth=8",
                      PixelLayout::Grey, 8, "gray"},
        PngLayoutCase{"grey1",
                      "-size 9x7 pattern:checkerboard -threshold 50% "
                      "-define png:color-type=0 -define png:bit-depth=1",
                      PixelLayout::Grey, 8, "gray"},
        PngLayoutCase{"grey4",
                      "-size 9x7 gradient: -define png:color-type=0 -define png:bit-depth=4",
                      PixelLayout::Grey, 8, "gray"},
        PngLayoutCase{"grey_alpha",
                      "-size 9x7 gradient: -depth 8 -alpha set -channel A "
                      "-evaluate set 40% +channel -define png:color-type=4",
                      PixelLayout::GreyAlpha, 8, "graya"},
        PngLayoutCase{"rgb16", "-size 9x7 gradient:red-blue -depth 16 PNG48:", PixelLayout::Rgb, 16,
                      "rgb"},
        PngLayoutCase{"grey16",
                      "-size 9x7 gradient: -depth 16 -define png:color-type=0 "
                      "-define png:bit-depth=16",
                      PixelLayout::Grey, 16, "gray"},
        PngLayoutCase{"rgba8",
                      "-size 9x7 gradient:red-blue -alpha set -channel A -evaluate set 50% "
                      "+channel PNG32:",
                      PixelLayout::Rgba, 8, "rgba"},
        PngLayoutCase{"palette", "-size 9x7 gradient:red-blue -colors 5 PNG8:", PixelLayout::Rgb, 8,
                      "rgb"},
        PngLayoutCase{"palette_transparent",
                      "-size 9x7 xc:red -alpha set -fill 'rgba(0,0,255,0)' "
                      "-draw 'color 0,0 reset' -fill red "
                      "-draw 'rectangle 0,0 5,5' PNG8:",
                      PixelLayout::Rgba, 8, "rgba"},
        PngLayoutCase{"interlaced", "-size 9x7 gradient:red-blue -interlace PNG PNG24:",
                      PixelLayout::Rgb, 8, "rgb"}),
    [](const testing::TestParamInfo<PngLayoutCase>& param) { return param.param.name; });

// --- Drawing ---------------------------------------------------------------------------------

// A black PNG of the given kind, opened.
MagicImage black_png(const test::TempDir& dir, const std::string& kind, int w = 10, int h = 8) {
  const auto file = dir / (kind + ".png");
  std::string make = "-size " + std::to_string(w) + "x" + std::to_string(h) + " xc:black ";
  // The line that matches ends in a format prefix, which must touch the file name added below. A
  // kind that matches none of them leaves the format details to ImageMagick, so a new kind needs a
  // line here.
  if (kind == "grey8") make += "-define png:color-type=0 -define png:bit-depth=8 PNG:";
  if (kind == "grey_alpha") make += "-alpha set -define png:color-type=4 PNG:";
  if (kind == "rgb8") make += "PNG24:";
  if (kind == "rgba8") make += "-alpha set PNG32:";
  if (kind == "grey16") make += "-depth 16 -define png:color-type=0 -define png:bit-depth=16 PNG:";
  if (kind == "rgb16") make += "-depth 16 PNG48:";
  run("convert " + make + quote(file));
  auto image = MagicImage::open(file);
  // Throws because the function has to return an image and so cannot use an ASSERT.
  if (!image) throw std::runtime_error(image.error().message);
  return std::move(*image);
}

// One colour drawn on one kind of image. The expected samples are in the image's own channel order
// and range, so the 16-bit kinds list values up to 65535.
struct ColourCase {
  const char* kind;
  util::image::Rgba8 colour;
  std::vector<std::uint16_t> expected;  // the pixel's samples
};

class MagicImageColour : public testing::TestWithParam<ColourCase> {};

TEST_P(MagicImageColour, ConvertsTheColourToTheLayout) {
  const auto& c = GetParam();
  test::TempDir dir;
  MagicImage image = black_png(dir, c.kind);
  // A box of width and height 1 sets just the pixel at (2, 3), whose samples are read next.
  image.draw_bounding_box(2, 3, 1, 1, c.colour);
  std::vector<std::uint16_t> got;
  // The list grows with the image's channel count, so a wrong number of channels fails the
  // comparison too.
  for (std::size_t ch = 0; ch < image.image().channels(); ++ch)
    got.push_back(image.image().sample(2, 3, ch));
  EXPECT_EQ(got, c.expected);
  // The written file holds the same values for ImageMagick.
  const auto out = dir / "out.png";
  save_and_read(image, out);
  // The map must name as many channels as the image has, or the raw bytes would not line up with
  // its buffer.
  const std::string map = image.image().channels() == 1   ? "gray"
                          : image.image().channels() == 2 ? "graya"
                          : image.image().channels() == 3 ? "rgb"
                                                          : "rgba";
  const Bytes pixels = test::magick_pixels(out, map, image.image().bit_depth);
  // Covers the whole 10x8 image, so the 79 pixels that stay black are compared as well.
  EXPECT_EQ(pixels, image.image().pixels);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MagicImageColour,
                         testing::Values(ColourCase{"grey8", {255, 0, 0, 255}, {54}},
                                         ColourCase{"grey8", {0, 0, 255, 255}, {18}},
                                         ColourCase{"grey8", {255, 255, 255, 255}, {255}},
                                         ColourCase{"grey_alpha", {255, 0, 0, 128}, {54, 128}},
                                         ColourCase{"rgb8", {255, 0, 0, 7}, {255, 0, 0}},
                                         ColourCase{"rgba8", {0, 0, 255, 200}, {0, 0, 255, 200}},
                                         ColourCase{"grey16", {255, 0, 0, 255}, {54 * 257}},
                                         ColourCase{"rgb16", {0, 0, 255, 255}, {0, 0, 65535}}),
                         [](const testing::TestParamInfo<ColourCase>& param) {
                           // Several cases share the kind grey8, and googletest needs unique
                           // names, so the index is added: grey8_0, grey8_1 and so on.
                           return std::string(param.param.kind) + "_" + std::to_string(param.index);
                         });

// The set of pixels a rectangle sets, as "x,y" strings sorted, on a 10x8 grey image.
std::vector<std::string> drawn(std::int32_t l, std::int32_t t, std::uint32_t w, std::uint32_t h) {
  // Each call starts from a new black image, so boxes from earlier calls cannot show. The box is
  // white, so a sample other than 0 means drawn.
  test::TempDir dir;
  MagicImage image = black_png(dir, "grey8");
  image.draw_bounding_box(l, t, w, h, {255, 255, 255, 255});
  std::vector<std::string> out;
  // Goes row by row from the top and from left to right within a row. The expected lists below are
  // written in this order and would fail in another.
  for (std::uint32_t y = 0; y < image.height(); ++y) {
    for (std::uint32_t x = 0; x < image.width(); ++x) {
      if (image.image().sample(x, y, 0) != 0)
        out.push_back(std::to_string(x) + "," + std::to_string(y));
    }
  }
  return out;
}

// The last column and row are start + size - 1, here 1 + 3 - 1 = 3. The middle pixel 2,2 is
// missing from the list, as the box is not filled.
TEST(MagicImageDraw, OutlineCoversExactlyItsEdges) {
  EXPECT_EQ(drawn(1, 1, 3, 3),
            (std::vector<std::string>{"1,1", "2,1", "3,1", "1,2", "3,2", "1,3", "2,3", "3,3"}));
}

// With a size of 1 opposite edges fall on the same pixels. The second box has its last row at 1 +
// 3 - 1 = 3.
TEST(MagicImageDraw, OnePixelBoxesAndWidthOne) {
  EXPECT_EQ(drawn(4, 5, 1, 1), (std::vector<std::string>{"4,5"}));
  EXPECT_EQ(drawn(2, 1, 1, 3), (std::vector<std::string>{"2,1", "2,2", "2,3"}));
  // 0 is widened to one pixel, so the box still marks its place.
  EXPECT_EQ(drawn(4, 5, 0, 0), (std::vector<std::string>{"4,5"}));
  // A height of 0 counts as 1, which leaves row 2 from x = 1 to 1 + 3 - 1 = 3.
  EXPECT_EQ(drawn(1, 2, 3, 0), (std::vector<std::string>{"1,2", "2,2", "3,2"}));
}

// Edges are placed from the full box and then cut, not moved to the border. At (7, 5) with size 5
// the right edge would be x = 11 and the bottom y = 9, beyond the last column 9 and row 7. At (-2,
// -2) with size 4 they fall on -2 + 4 - 1 = 1.
TEST(MagicImageDraw, ClipsAtTheBorders) {
  // Past the right and bottom border: the right and bottom edges are missing.
  EXPECT_EQ(drawn(7, 5, 5, 5), (std::vector<std::string>{"7,5", "8,5", "9,5", "7,6", "7,7"}));
  // Past the top-left corner: only the right and bottom edges remain.
  EXPECT_EQ(drawn(-2, -2, 4, 4), (std::vector<std::string>{"1,0", "0,1", "1,1"}));
  // Wholly outside, including huge sizes that must not wrap around.
  EXPECT_TRUE(drawn(10, 0, 3, 3).empty());
  // Row 8 is the first one below the image, as column 10 above is the first one to its right.
  EXPECT_TRUE(drawn(0, 8, 3, 3).empty());
  // The far edges are at -5 + 3 - 1 = -3, still outside.
  EXPECT_TRUE(drawn(-5, -5, 3, 3).empty());
  // The far edge is 2147483647 + 4294967295 - 1 = 6442450941, which does not fit in 32 bits.
  EXPECT_TRUE(drawn(INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX).empty());
  // From x = -2^31 to 2^31 - 2 on row 3: the whole row, and nothing else.
  EXPECT_EQ(drawn(INT32_MIN, 3, UINT32_MAX, 1),
            (std::vector<std::string>{"0,3", "1,3", "2,3", "3,3", "4,3", "5,3", "6,3", "7,3", "8,3",
                                      "9,3"}));
}

// --- Open failures ---------------------------------------------------------------------------

TEST(MagicImageOpen, RefusesWhatIsNotJpegOrPng) {
  test::TempDir dir;
  run("convert -size 4x4 xc:red " + quote(dir / "a.gif"));
  // Named like a JPEG, so the refusal has to come from the contents.
  test::write_file(dir / "text.jpg", test::text_bytes("hello, not an image"));
  EXPECT_FALSE(MagicImage::open(dir / "a.gif"));
  EXPECT_FALSE(MagicImage::open(dir / "text.jpg"));
  EXPECT_FALSE(MagicImage::open(dir / "missing.jpg"));
  EXPECT_FALSE(MagicImage::open(dir.path()));  // a folder
}

// Opening a pipe for reading normally blocks until something opens it for writing, and nothing
// does so here unless the time limit passes.
TEST(MagicImageOpen, RefusesAPipeWithoutWaitingForAWriter) {
  test::TempDir dir;
  const std::filesystem::path fifo = dir / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on a thread of its own so that this one can watch the time. The async policy matters: a
  // deferred call would not start before get().
  auto opened = std::async(std::launch::async, [&] { return MagicImage::open(fifo).has_value(); });
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked open go on, so the test ends with its failure instead of hanging.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    // Opening and closing the write end releases a reader that was waiting, and the close then
    // gives it the end of the file.
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "opening a pipe waited for a writer";
  }
  // Waits for the thread in both cases, so the pipe's path and folder outlive their use there.
  EXPECT_FALSE(opened.get());
}

TEST(MagicImageOpen, TruncatedJpegHeadersFailAndShortScansAreTheDecodersCall) {
  test::TempDir dir;
  const auto src = make_exif_jpeg(dir, "in.jpg", 1);
  const Bytes full = test::read_bytes(src);
  const auto segments = test::jpeg_segments(full);
  // Offset just after the SOS header: every segment before it, plus SOI.
  std::size_t scan_start = 2;
  // The 4 is two bytes of marker and two of length, which the payload leaves out. The last segment
  // in the list is the SOS header, so the sum ends on the first byte of the scan.
  for (const auto& s : segments) scan_start += 4 + s.payload.size();

  // The short cuts fall inside SOI, right after it, inside the next marker and inside that
  // segment's length. The last one lacks a single byte of the SOS header.
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                          std::size_t{30}, scan_start - 10, scan_start - 1}) {
    test::write_file(dir / "cut.jpg", Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
    EXPECT_FALSE(MagicImage::open(dir / "cut.jpg")) << "cut at " << cut;
  }
  // Cut inside the scan: the container is complete, libjpeg fills in what is missing.
  for (std::size_t cut : {scan_start + 20, full.size() - 2}) {
    test::write_file(dir / "cut.jpg", Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
    auto image = MagicImage::open(dir / "cut.jpg");
    ASSERT_TRUE(image) << "cut at " << cut << ": " << image.error().message;
    // Width and EXIF come from segments before the scan, so they survive the cut.
    EXPECT_EQ(image->width(), 64u);
    EXPECT_TRUE(image->exif());
  }
}

TEST(MagicImageOpen, BadJpegSegmentLengthsFail) {
  test::TempDir dir;
  run("convert -size 8x8 xc:red " + quote(dir / "in.jpg"));
  const Bytes full = test::read_bytes(dir / "in.jpg");
  // A segment's length counts its own two bytes, so 2 is the smallest valid value and both 0 and 1
  // are refused.
  for (std::uint8_t low : {std::uint8_t{0}, std::uint8_t{1}}) {
    Bytes bad = full;
    bad[4] = 0;  // first segment (APP0) length
    bad[5] = low;
    test::write_file(dir / "bad.jpg", bad);
    EXPECT_FALSE(MagicImage::open(dir / "bad.jpg"));
  }
  Bytes runs_past = full;
  // Sets the high byte and keeps the low one, so the length is at least 0xFF00 = 65280, far beyond
  // the end of this tiny file.
  runs_past[4] = 0xFF;
  test::write_file(dir / "bad.jpg", runs_past);
  EXPECT_FALSE(MagicImage::open(dir / "bad.jpg"));
}

TEST(MagicImageOpen, PngChunkRunningPastTheEndFails) {
  test::TempDir dir;
  run("convert -size 8x8 xc:red PNG24:" + quote(dir / "in.png"));
  Bytes bytes = test::read_bytes(dir / "in.png");
  // IEND has no data, so it takes 12 bytes: four each for length, type and CRC.
  bytes.resize(bytes.size() - 12);  // drop IEND: ends cleanly after a chunk, still fine
  test::write_file(dir / "noend.png", bytes);
  EXPECT_TRUE(MagicImage::open(dir / "noend.png"));
  bytes.resize(bytes.size() - 3);  // now the last chunk's CRC is cut
  test::write_file(dir / "cut.png", bytes);
  EXPECT_FALSE(MagicImage::open(dir / "cut.png"));
}

TEST(MagicImageOpen, HugeHeadersFailBeforeAllocating) {
  test::TempDir dir;
  // JPEG: patch the frame header of a tiny file to 65000 x 65000 (12 GB of RGB).
  run("convert -size 8x8 xc:red " + quote(dir / "in.jpg"));
  Bytes jpeg = test::read_bytes(dir / "in.jpg");
  std::size_t pos = 2;
  // The segment list does not hold offsets, so `pos` follows along by adding each segment's size.
  // The list is a copy made before the loop, so changing the bytes does not disturb it.
  for (const auto& s : test::jpeg_segments(jpeg)) {
    if (s.marker == 0xC0) {
      // The payload starts at pos + 4 with one byte for the sample precision; height and width
      // follow as two bytes each, high byte first. 0xFDE8 is 65000.
      jpeg[pos + 5] = 0xFD, jpeg[pos + 6] = 0xE8, jpeg[pos + 7] = 0xFD, jpeg[pos + 8] = 0xE8;
    }
    pos += 4 + s.payload.size();
  }
  test::write_file(dir / "huge.jpg", jpeg);
  auto j = MagicImage::open(dir / "huge.jpg");
  ASSERT_FALSE(j);
  // The message is checked too, because the patched file would also be refused for other faults.
  EXPECT_NE(j.error().message.find("memory limit"), std::string::npos) << j.error().message;

  // PNG: IHDR of 100000 x 100000 with a valid CRC, no image data to speak of.
  run("convert -size 8x8 xc:red PNG24:" + quote(dir / "in.png"));
  Bytes png = test::read_bytes(dir / "in.png");
  // The IHDR data follows the 8-byte signature, 4 bytes of length and 4 of type, so it starts at
  // 16; it is 13 bytes long.
  Bytes ihdr(png.begin() + 16, png.begin() + 29);
  // Width and height, high byte first: 0x000186A0 is 100000.
  const Bytes dims = {0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0};
  std::copy(dims.begin(), dims.end(), ihdr.begin());
  // Built anew to get a matching CRC; with the old one the file could be refused as damaged before
  // its size is looked at. The chunk is again 4 + 4 + 13 + 4 = 25 bytes, so it fits over the old
  // one.
  const Bytes chunk = test::png_chunk_bytes("IHDR", ihdr);
  std::copy(chunk.begin(), chunk.end(), png.begin() + 8);
  test::write_file(dir / "huge.png", png);
  auto p = MagicImage::open(dir / "huge.png");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("memory limit"), std::string::npos) << p.error().message;
}

// --- EXIF orientation tag --------------------------------------------------------------------

TEST(ExifOrientation, ReadsIfd0InBothByteOrders) {
  // TIFF header and an IFD0 with one entry: tag, type, count, value.
  auto block = [](bool little, std::uint16_t tag, std::uint16_t type, std::uint16_t value) {
    auto u16 = [&](Bytes& b, unsigned v) {
      if (little) {
        b.push_back(static_cast<std::uint8_t>(v)), b.push_back(static_cast<std::uint8_t>(v >> 8));
      } else {
        b.push_back(static_cast<std::uint8_t>(v >> 8)), b.push_back(static_cast<std::uint8_t>(v));
      }
    };
    Bytes b = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    u16(b, 42);
    // A 32-bit number written as two 16-bit halves, so the order of the halves must follow the
    // byte order too: 8, 0 for little-endian and 0, 8 for big-endian.
    u16(b, little ? 8 : 0), u16(b, little ? 0 : 8);  // IFD0 at offset 8
    u16(b, 1);                                       // one entry
    u16(b, tag), u16(b, type);
    u16(b, little ? 1 : 0), u16(b, little ? 0 : 1);  // count 1
    // The halves are not swapped here: a SHORT stands in the first two bytes of the four-byte
    // value field in both byte orders, and the rest is padding.
    u16(b, value), u16(b, 0);
    return b;
  };
  EXPECT_EQ(util::image::exif_orientation(block(true, 0x0112, 3, 6)), 6);
  EXPECT_EQ(util::image::exif_orientation(block(false, 0x0112, 3, 8)), 8);
  // The tag is found with the EXIF header in front as well as in a bare TIFF block.
  Bytes prefixed = EXIF_HEADER;
  const Bytes tiff = block(false, 0x0112, 3, 3);
  prefixed.insert(prefixed.end(), tiff.begin(), tiff.end());
  EXPECT_EQ(util::image::exif_orientation(prefixed), 3);
  // Anything unusable reads as 1, the stored frame.
  EXPECT_EQ(util::image::exif_orientation(block(true, 0x0112, 3, 9)), 1);
  // Valid values are 1 to 8, so this case lies just below the range and the 9 above just beyond
  // it.
  EXPECT_EQ(util::image::exif_orientation(block(true, 0x0112, 3, 0)), 1);
  EXPECT_EQ(util::image::exif_orientation(block(true, 0x0112, 4, 6)), 1) << "not a SHORT";
  EXPECT_EQ(util::image::exif_orientation(block(true, 0x0110, 3, 6)), 1) << "another tag";
  Bytes cut = block(true, 0x0112, 3, 6);
  // The block is 22 bytes long. Cutting it to 16 removes the value and half of the count, so the
  // entry is announced but incomplete.
  cut.resize(cut.size() - 6);
  EXPECT_EQ(util::image::exif_orientation(cut), 1);
  EXPECT_EQ(util::image::exif_orientation({}), 1);
  EXPECT_EQ(util::image::exif_orientation(test::text_bytes("XX*\0\0\0\0\x08")), 1);
}

// --- EXIF date and time ----------------------------------------------------------------------

TEST(ExifDateTime, OriginalOnlyAndUnsetClocksAreNone) {
  // Little-endian TIFF: IFD0 at 8 with DateTime and (optionally) the EXIF sub-IFD pointer; the
  // sub-IFD with DateTimeOriginal; the 20-byte texts after them.
  auto block = [](const std::string& ifd0_time, const std::string& original) {
    Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&b](unsigned v) {
      b.push_back(static_cast<std::uint8_t>(v)), b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // The low half goes first, to match the little-endian header.
    auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
    // A directory takes 2 bytes for the entry count, 12 per entry and 4 for the next offset. So
    // the sub-IFD starts at 8 + 2 + 24 + 4 = 38 and the texts at 38 + 2 + 12 + 4 = 56.
    const unsigned sub = 8 + 2 + 2 * 12 + 4, texts = sub + 2 + 12 + 4;
    u16(2);
    u16(0x0132), u16(2), u32(20), u32(texts);                           // DateTime
    // Without an original time the pointer is 65535, far outside the 96-byte block, so the sub-IFD
    // cannot be reached.
    u16(0x8769), u16(4), u32(1), u32(original.empty() ? 0xFFFF : sub);  // EXIF sub-IFD
    u32(0);
    u16(1);
    // A text longer than four bytes is stored elsewhere and the entry holds its offset, here 56 +
    // 20 = 76.
    u16(0x9003), u16(2), u32(20), u32(texts + 20);  // DateTimeOriginal
    u32(0);
    for (const auto& t : {ifd0_time, original}) {
      std::string text = t;
      // Pads with NULs: a 19-character time gets its terminator, and an empty one becomes 20 NULs.
      // The offsets above rely on this fixed size.
      text.resize(20, '\0');
      b.insert(b.end(), text.begin(), text.end());
    }
    return b;
  };
  EXPECT_EQ(util::image::exif_date_time(block("2020:01:01 00:00:00", "2024:05:06 07:08:09")),
            "2024:05:06 07:08:09");
  // IFD0's DateTime is when the file was changed, not when the photo was taken: never used.
  EXPECT_EQ(util::image::exif_date_time(block("2020:01:01 00:00:00", "")), std::nullopt);
  EXPECT_EQ(util::image::exif_date_time(block("2020:01:01 00:00:00", "    :  :     :  :  ")),
            std::nullopt);
  // Zeros are another form of an unset clock, next to the blanks above.
  EXPECT_EQ(util::image::exif_date_time(block("", "0000:00:00 00:00:00")), std::nullopt);
  // Month 13 is out of range, so the text is refused although its shape is right.
  EXPECT_EQ(util::image::exif_date_time(block("", "2020:13:01 00:00:00")), std::nullopt);
  // Second 60 is accepted, as in a leap second.
  EXPECT_EQ(util::image::exif_date_time(block("", "2020:12:31 23:59:60")), "2020:12:31 23:59:60");
  Bytes cut = block("2020:01:01 00:00:00", "2024:05:06 07:08:09");
  cut.resize(cut.size() - 10);  // the original's text runs past the end
  // IFD0's DateTime is still whole here, and it is not used in place of the damaged original.
  EXPECT_EQ(util::image::exif_date_time(cut), std::nullopt);
  EXPECT_EQ(util::image::exif_date_time({}), std::nullopt);
}

TEST(JpegHead, FindsTheExifSegmentWithoutTheWholeFile) {
  auto segment = [](std::uint8_t marker, const Bytes& payload) {
    // The length field counts itself, hence the 2, and is stored high byte first.
    Bytes b{0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
            static_cast<std::uint8_t>(payload.size() + 2)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes b{0xFF, 0xD8};
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  Bytes exif_payload = EXIF_HEADER;
  for (char c : std::string("TIFF")) exif_payload.push_back(static_cast<std::uint8_t>(c));
  const Bytes app0 = segment(0xE0, test::text_bytes("JFIF\0"));
  const Bytes app1 = segment(0xE1, exif_payload);
  const Bytes sos = segment(0xDA, Bytes(10, 0));
  using Found = std::optional<std::optional<std::string>>;
  // Turns the result into three cases that can be compared: an empty outer value when the head
  // gives no answer, a set outer with an empty inner value when there is no EXIF, and the block's
  // bytes otherwise.
  auto found = [](const Bytes& head) -> Found {
    const auto r = util::image::jpeg::find_exif_in_head(head);
    if (!r) return std::nullopt;
    // Returning the inner type keeps the outer value set; std::nullopt here would mean no answer.
    if (!*r) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*r)->begin(), (*r)->end()));
  };
  EXPECT_EQ(found(join({app0, app1, sos})), Found(std::optional<std::string>("TIFF")));
  EXPECT_EQ(found(join({app0, sos, app1})), Found(std::optional<std::string>()))
      << "nothing before the image data";
  Bytes fill = join({app0});
  fill.push_back(0xFF);  // fill bytes before a marker
  fill.insert(fill.end(), app1.begin(), app1.end());
  // There is no start of scan in this head: once the EXIF segment is complete, nothing after it is
  // needed.
  EXPECT_EQ(found(fill), Found(std::optional<std::string>("TIFF")));
  Bytes cut = join({app0, app1});
  cut.resize(cut.size() - 2);  // the head ends inside the EXIF segment
  EXPECT_EQ(found(cut), Found());
  // An EXIF segment could still follow, so this must not count as a file without one.
  EXPECT_EQ(found(join({app0})), Found()) << "the head ends before the start of scan";
  EXPECT_EQ(found(test::text_bytes("not a jpeg")), Found());
}

// --- Saving ----------------------------------------------------------------------------------

TEST(MagicImageSave, ReplacesAFileAndFailsWhereItCannotCreate) {
  test::TempDir dir;
  run("convert -size 8x8 xc:red " + quote(dir / "in.jpg"));
  auto image = MagicImage::open(dir / "in.jpg");
  ASSERT_TRUE(image);
  const auto out = dir / "out.jpg";
  // Longer than the new image, so old bytes left at the end would show in the size.
  test::write_file(out, Bytes(100000, 0xAB));
  const Bytes first = save_and_read(*image, out);
  EXPECT_LT(first.size(), 100000u);
  EXPECT_EQ(save_and_read(*image, out), first);  // the object is unchanged by saving
  // The missing parent folders are not created; saving fails instead.
  EXPECT_FALSE(image->save(dir / "no" / "such" / "folder.jpg"));
  EXPECT_FALSE(image->save(dir.path()));
}

}  // namespace
}  // namespace veldari
