#include "util/image/png_codec.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <png.h>

namespace veldari::util::image::png {

namespace {

// What libpng's callbacks share with the code that set them up. The callbacks are called from
// C and must not throw: they record and jump.
struct Context {
  std::span<const std::uint8_t> input;
  std::size_t pos = 0;
  std::vector<std::uint8_t>* output = nullptr;
  char message[200] = {};
};

void on_error(png_structp png, png_const_charp text) {
  auto* ctx = static_cast<Context*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", text);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* ctx = static_cast<Context*>(png_get_io_ptr(png));
  if (n > ctx->input.size() - ctx->pos) png_error(png, "PNG data ends early");
  std::memcpy(out, ctx->input.data() + ctx->pos, n);
  ctx->pos += n;
}

void write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* ctx = static_cast<Context*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    ctx->output->insert(ctx->output->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  if (failed) png_error(png, "out of memory encoding PNG");
}

void flush_bytes(png_structp) {}

PixelLayout layout_of(png_byte channels) {
  switch (channels) {
    case 1:
      return PixelLayout::Grey;
    case 2:
      return PixelLayout::GreyAlpha;
    case 3:
      return PixelLayout::Rgb;
    default:
      return PixelLayout::Rgba;
  }
}

int colour_type_of(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey:
      return PNG_COLOR_TYPE_GRAY;
    case PixelLayout::GreyAlpha:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PixelLayout::Rgb:
      return PNG_COLOR_TYPE_RGB;
    case PixelLayout::Rgba:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  return PNG_COLOR_TYPE_RGB;
}

// All libpng calls of one decode; the objects it fills belong to the caller.
bool decode_into(Context& ctx, std::size_t memory_limit, RasterImage& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(ctx.message, sizeof ctx.message, "cannot create PNG reader");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(ctx.message, sizeof ctx.message, "cannot create PNG reader");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &ctx, read_bytes);
  // The pixel budget below is the real bound; the default width/height caps are not needed.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(png, memory_limit);
  // Only the chunks that define the pixels are of interest; the rest (text, ICC, eXIf, ...) is
  // skipped unread, except tRNS, which a palette image needs.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);

  const png_byte colour_type = png_get_color_type(png, info);
  const png_byte depth = png_get_bit_depth(png, info);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  } else if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const png_byte channels = png_get_channels(png, info);
  const png_byte out_depth = png_get_bit_depth(png, info);
  const std::size_t row = png_get_rowbytes(png, info);
  // Width and height are below 2^31 and a row below 2^35 bytes, so the product cannot overflow
  // a 64-bit size when compared by division.
  if (row == 0 || height > memory_limit / row) {
    std::snprintf(ctx.message, sizeof ctx.message,
                  "PNG of %ux%u pixels needs more than the decoder memory limit",
                  static_cast<unsigned>(width), static_cast<unsigned>(height));
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  try {
    out.pixels.resize(row * height);
  } catch (const std::bad_alloc&) {
    std::snprintf(ctx.message, sizeof ctx.message, "out of memory decoding PNG");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out.width = width;
  out.height = height;
  out.layout = layout_of(channels);
  out.bit_depth = out_depth;
  // Row by row (each pass of an interlaced file refines the same rows), so no table of row
  // pointers is needed.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, out.pixels.data() + std::size_t{y} * row, nullptr);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool encode_into(Context& ctx, const RasterImage& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(ctx.message, sizeof ctx.message, "cannot create PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(ctx.message, sizeof ctx.message, "cannot create PNG writer");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &ctx, write_bytes, flush_bytes);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, colour_type_of(image.layout),
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  const std::size_t row = image.row_bytes();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.pixels.data() + std::size_t{y} * row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<RasterImage> decode(std::span<const std::uint8_t> bytes, std::size_t memory_limit) {
  RasterImage out;
  Context ctx;
  ctx.input = bytes;
  if (!decode_into(ctx, memory_limit, out)) {
    return fail(std::string("PNG decoding failed: ") + ctx.message);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode(const RasterImage& image) {
  if (image.bit_depth != 8 && image.bit_depth != 16) return fail("PNG encoding needs 8 or 16 bits");
  std::vector<std::uint8_t> output;
  Context ctx;
  ctx.output = &output;
  if (!encode_into(ctx, image)) return fail(std::string("PNG encoding failed: ") + ctx.message);
  return output;
}

}  // namespace veldari::util::image::png
