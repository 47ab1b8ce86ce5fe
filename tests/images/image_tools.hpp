#pragma once
// Helpers for the image tests: temporary folders, running the independent tools (ImageMagick,
// exiftool, exiv2) and a plain walk over JPEG segments and PNG chunks for checking outputs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace veldari::test {

using Bytes = std::vector<std::uint8_t>;

// Runs a shell command and gives its standard output; throws when it exits with an error.
std::string run(const std::string& command);
std::string quote(const std::filesystem::path& path);

Bytes read_bytes(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);

// The pixels as ImageMagick decodes them: map is "gray", "graya", "rgb" or "rgba"; depth 8 or 16
// (16-bit samples as two bytes each, most significant first).
Bytes magick_pixels(const std::filesystem::path& file, const std::string& map, int depth = 8,
                    const std::string& options = "");

// The raw EXIF block as exiftool extracts it (empty when there is none).
Bytes exiftool_exif_block(const std::filesystem::path& file);
// One tag as exiftool prints it with -n (numbers unconverted), or "" when absent.
std::string exiftool_tag(const std::filesystem::path& file, const std::string& tag);

struct JpegSegment {
  std::uint8_t marker = 0;
  Bytes payload;
};
// Segments after SOI up to and including SOS (payload of SOS: its header only).
std::vector<JpegSegment> jpeg_segments(const Bytes& file);

struct PngChunk {
  std::string type;
  Bytes data;
  bool crc_ok = false;
};
std::vector<PngChunk> png_chunks(const Bytes& file);
// A complete chunk (length, type, data, CRC) ready to be spliced into a file.
Bytes png_chunk_bytes(const std::string& type, const Bytes& data);
// The file with `extra` inserted before its IEND chunk.
Bytes png_insert_before_iend(const Bytes& file, const Bytes& extra);

Bytes text_bytes(const std::string& text);

}  // namespace veldari::test
