#pragma once
// Helpers for the image tests: running the independent tools (ImageMagick, exiftool, exiv2) and a
// plain walk over JPEG segments and PNG chunks for checking outputs.

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace veldari::test {

using Bytes = std::vector<std::uint8_t>;

struct JpegSegment {
  std::uint8_t marker = 0;
  Bytes payload;
};

struct PngChunk {
  std::string type;
  Bytes data;
  bool crc_ok = false;
};

// Runs a shell command and gives its standard output; throws when it exits with an error.
inline std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string out;
  std::array<char, 65536> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
  return out;
}

inline std::string quote(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The pixels as ImageMagick decodes them: map is "gray", "graya", "rgb" or "rgba"; depth 8 or 16
// (16-bit samples as two bytes each, most significant first).
inline Bytes magick_pixels(const std::filesystem::path& file, const std::string& map, int depth = 8,
                           const std::string& options = "") {
  const std::string out = run("convert " + quote(file) + " " + options + " -endian MSB -depth " +
                              std::to_string(depth) + " " + map + ":-");
  return Bytes(out.begin(), out.end());
}

// The raw EXIF block as exiftool extracts it (empty when there is none).
inline Bytes exiftool_exif_block(const std::filesystem::path& file) {
  const std::string out = run("exiftool -b -EXIF " + quote(file));
  return Bytes(out.begin(), out.end());
}

// One tag as exiftool prints it with -n (numbers unconverted), or "" when absent.
inline std::string exiftool_tag(const std::filesystem::path& file, const std::string& tag) {
  std::string out = run("exiftool -s3 -n -" + tag + " " + quote(file));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Segments after SOI up to and including SOS (payload of SOS: its header only).
inline std::vector<JpegSegment> jpeg_segments(const Bytes& file) {
  std::vector<JpegSegment> out;
  if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) {
    throw std::runtime_error("not a JPEG");
  }
  std::size_t pos = 2;
  while (pos + 4 <= file.size()) {
    if (file[pos] != 0xFF) throw std::runtime_error("bad JPEG marker");
    const std::uint8_t marker = file[pos + 1];
    const std::size_t length = (std::size_t{file[pos + 2]} << 8) | file[pos + 3];
    if (length < 2 || pos + 2 + length > file.size()) throw std::runtime_error("bad segment");
    out.push_back({marker, Bytes(file.begin() + static_cast<long>(pos + 4),
                                 file.begin() + static_cast<long>(pos + 2 + length))});
    pos += 2 + length;
    if (marker == 0xDA) break;
  }
  return out;
}

namespace detail {

inline std::uint32_t be32(const Bytes& b, std::size_t pos) {
  return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
         (std::uint32_t{b[pos + 2]} << 8) | b[pos + 3];
}

}  // namespace detail

inline std::vector<PngChunk> png_chunks(const Bytes& file) {
  std::vector<PngChunk> out;
  std::size_t pos = 8;
  while (pos + 12 <= file.size()) {
    const std::size_t length = detail::be32(file, pos);
    if (pos + 12 + length > file.size()) throw std::runtime_error("bad PNG chunk");
    PngChunk chunk;
    chunk.type.assign(file.begin() + static_cast<long>(pos + 4),
                      file.begin() + static_cast<long>(pos + 8));
    chunk.data.assign(file.begin() + static_cast<long>(pos + 8),
                      file.begin() + static_cast<long>(pos + 8 + length));
    const uLong crc = crc32(0, file.data() + pos + 4, static_cast<uInt>(length + 4));
    chunk.crc_ok = crc == detail::be32(file, pos + 8 + length);
    out.push_back(std::move(chunk));
    pos += 12 + length;
    if (out.back().type == "IEND") break;
  }
  return out;
}

// A complete chunk (length, type, data, CRC) ready to be spliced into a file.
inline Bytes png_chunk_bytes(const std::string& type, const Bytes& data) {
  Bytes out;
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(static_cast<std::uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(data.size() + 4))));
  return out;
}

// The file with `extra` inserted before its IEND chunk.
inline Bytes png_insert_before_iend(const Bytes& file, const Bytes& extra) {
  // IEND is the last 12 bytes of every file the tools write.
  Bytes out(file.begin(), file.end() - 12);
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), file.end() - 12, file.end());
  return out;
}

inline Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace veldari::test
