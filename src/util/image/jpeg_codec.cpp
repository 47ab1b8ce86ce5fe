#include "util/image/jpeg_codec.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "util/image/jpeg_container.hpp"

namespace veldari::util::image::jpeg {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg calls these from C; they must not throw. error_exit jumps back to the setjmp point of
// the call in progress.
void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > MAX_SCANS) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "JPEG has more than %d scans", MAX_SCANS);
    std::longjmp(err->jump, 1);
  }
}

void init_errors(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.output_message = on_message;  // warnings (such as a short scan) stay silent
  err.message[0] = '\0';
}

// Adobe CMYK files store inverted values; plain CMYK does not.
void cmyk_row_to_rgb(const JSAMPLE* cmyk, std::uint8_t* rgb, std::size_t width, bool inverted) {
  for (std::size_t i = 0; i < width; ++i, cmyk += 4, rgb += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    rgb[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    rgb[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    rgb[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// All libjpeg calls of one decode. Only plain data lives in this frame between setjmp and a
// possible longjmp; the C++ objects it fills belong to the caller.
// The reduction (1, 2, 4 or 8) that keeps a long side of at least `min_long_side`; 0 asks for
// the full size.
unsigned reduction_for(JDIMENSION width, JDIMENSION height, std::uint32_t min_long_side) {
  const std::uint64_t side = std::max(width, height);
  const std::uint64_t wanted = std::min<std::uint64_t>(min_long_side, side);
  unsigned denom = 1;
  if (wanted == 0) return denom;
  while (denom < 8 && (side + 2 * denom - 1) / (2 * denom) >= wanted) denom *= 2;
  return denom;
}

bool decode_into(std::span<const std::uint8_t> bytes, std::size_t memory_limit,
                 std::uint32_t min_long_side, RasterImage& out, std::vector<std::uint8_t>& cmyk_row,
                 ErrorManager& err) {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  cinfo.err = &err.pub;
  init_errors(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = on_progress;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);

  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = reduction_for(cinfo.image_width, cinfo.image_height, min_long_side);
  jpeg_calc_output_dimensions(&cinfo);

  const std::size_t channels = cmyk ? 3 : static_cast<std::size_t>(cinfo.out_color_components);
  const std::size_t row = std::size_t{cinfo.output_width} * channels;
  const std::size_t scratch = cmyk ? std::size_t{cinfo.output_width} * 4 : 0;
  // All factors are below 2^16, so no product can overflow.
  const std::size_t ours = row * cinfo.output_height + scratch;
  std::size_t needed = ours;
  if (jpeg_has_multiple_scans(&cinfo)) {
    // Progressive and multi-scan files are decoded through a whole-image buffer of DCT
    // coefficients: one 64-sample block per 8x8 pixels of each component.
    for (int i = 0; i < cinfo.num_components; ++i) {
      const jpeg_component_info& c = cinfo.comp_info[i];
      const auto round_up = [](std::size_t n, int m) {
        const auto step = static_cast<std::size_t>(m);
        return (n + step - 1) / step * step;
      };
      needed += round_up(c.width_in_blocks, c.h_samp_factor) *
                round_up(c.height_in_blocks, c.v_samp_factor) * sizeof(JBLOCK);
    }
  }
  if (needed > memory_limit) {
    std::snprintf(err.message, sizeof err.message,
                  "JPEG of %ux%u pixels needs more than the decoder memory limit",
                  cinfo.output_width, cinfo.output_height);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Newer libjpeg-turbo versions also hold their own buffers to what our pixels leave (0 would
  // mean no limit at all, so at least one byte).
  cinfo.mem->max_memory_to_use = static_cast<long>(std::max<std::size_t>(memory_limit - ours, 1));

  try {
    out.pixels.resize(row * cinfo.output_height);
    cmyk_row.resize(scratch);
  } catch (const std::bad_alloc&) {
    std::snprintf(err.message, sizeof err.message, "out of memory decoding JPEG");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.bit_depth = 8;
  out.layout = channels == 1 ? PixelLayout::Grey : PixelLayout::Rgb;

  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* dest = out.pixels.data() + std::size_t{cinfo.output_scanline} * row;
    JSAMPROW target = cmyk ? cmyk_row.data() : dest;
    jpeg_read_scanlines(&cinfo, &target, 1);
    if (cmyk) cmyk_row_to_rgb(cmyk_row.data(), dest, cinfo.output_width, cinfo.saw_Adobe_marker);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool encode_into(const RasterImage& image, int quality, unsigned char** buffer, unsigned long* size,
                 ErrorManager& err) {
  jpeg_compress_struct cinfo;
  cinfo.err = &err.pub;
  init_errors(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  const bool grey = image.layout == PixelLayout::Grey;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);  // JFIF APP0, standard Huffman tables, baseline
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t row = image.row_bytes();
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg does not write through the row pointer; its API just lacks const.
    JSAMPROW source =
        const_cast<std::uint8_t*>(image.pixels.data() + std::size_t{cinfo.next_scanline} * row);
    jpeg_write_scanlines(&cinfo, &source, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<RasterImage> decode(std::span<const std::uint8_t> bytes, std::size_t memory_limit) {
  RasterImage out;
  std::vector<std::uint8_t> cmyk_row;
  ErrorManager err;
  if (!decode_into(bytes, memory_limit, 0, out, cmyk_row, err)) {
    return fail(std::string("JPEG decoding failed: ") + err.message);
  }
  return out;
}

Result<RasterImage> decode_reduced(std::span<const std::uint8_t> bytes, std::size_t memory_limit,
                                   std::uint32_t min_long_side) {
  RasterImage out;
  std::vector<std::uint8_t> cmyk_row;
  ErrorManager err;
  if (!decode_into(bytes, memory_limit, std::max<std::uint32_t>(min_long_side, 1), out, cmyk_row,
                   err)) {
    return fail(std::string("JPEG decoding failed: ") + err.message);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode(const RasterImage& image, int quality) {
  if (image.bit_depth != 8 ||
      (image.layout != PixelLayout::Grey && image.layout != PixelLayout::Rgb)) {
    return fail("JPEG encoding needs an 8-bit grey or RGB image");
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ErrorManager err;
  const bool ok = encode_into(image, quality, &buffer, &size, err);
  Result<std::vector<std::uint8_t>> result =
      fail(std::string("JPEG encoding failed: ") + err.message);
  if (ok) {
    try {
      result = std::vector<std::uint8_t>(buffer, buffer + size);
    } catch (const std::bad_alloc&) {
      result = fail("out of memory encoding JPEG");
    }
  }
  std::free(buffer);  // allocated by libjpeg's memory destination
  return result;
}

}  // namespace veldari::util::image::jpeg
