/*
 * Splits a PNG byte buffer into chunks and joins a chunk list back into a file, checking lengths
 * but not checksums. parse yields chunks that view the caller's bytes, find_exif searches them,
 * make_chunk builds a new one, and serialize copies a list out behind the signature. Payloads are
 * not copied before serialize, so their source buffers have to live until then.
 */
#include "util/image/png_container.hpp"

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace veldari::util::image::png {

namespace {

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t pos) {
  return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
         (std::uint32_t{b[pos + 2]} << 8) | std::uint32_t{b[pos + 3]};
}

void write_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// zlib's crc32 takes a 32-bit length; feed large data in pieces.
uLong crc_update(uLong crc, std::span<const std::uint8_t> data) {
  // An empty span never reaches crc32, which returns its initial value for a null pointer and
  // would so lose the checksum of the type.
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), UINT_MAX);
    crc = crc32(crc, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return crc;
}

}  // namespace

bool Chunk::is(const char (&name)[5]) const {
  return std::equal(type.begin(), type.end(), reinterpret_cast<const std::uint8_t*>(name));
}

Result<std::vector<Chunk>> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < SIGNATURE.size() ||
      !std::equal(SIGNATURE.begin(), SIGNATURE.end(), bytes.begin())) {
    return fail("not a PNG file: wrong signature");
  }
  std::vector<Chunk> chunks;
  std::size_t pos = SIGNATURE.size();
  while (pos < bytes.size()) {
    // Length, type and CRC take 4 bytes each, so even an empty chunk needs 12.
    if (bytes.size() - pos < 12) return fail("PNG chunk runs past the end of the file");
    const std::size_t length = read_u32(bytes, pos);
    // The check above keeps this subtraction from wrapping. With 20 bytes left, a length of 8
    // passes and 9 fails.
    if (length > bytes.size() - pos - 12) return fail("PNG chunk runs past the end of the file");
    Chunk chunk;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4), 4, chunk.type.begin());
    chunk.data = bytes.subspan(pos + 8, length);
    chunk.crc = read_u32(bytes, pos + 8 + length);
    pos += 12 + length;
    chunks.push_back(chunk);
    // Tested after the push, so IEND is in the list and serialize writes it back.
    if (chunk.is("IEND")) break;
  }
  return chunks;
}

std::optional<std::span<const std::uint8_t>> find_exif(const std::vector<Chunk>& chunks) {
  for (const Chunk& c : chunks) {
    if (c.is("eXIf")) return c.data;
  }
  return std::nullopt;
}

Chunk make_chunk(const char (&type)[5], std::span<const std::uint8_t> data) {
  Chunk chunk;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(type), 4, chunk.type.begin());
  chunk.data = data;
  uLong crc = crc32(0L, Z_NULL, 0);
  // The type goes in before the data, in file order; the length field is not covered by a PNG CRC.
  crc = crc_update(crc, chunk.type);
  crc = crc_update(crc, data);
  chunk.crc = static_cast<std::uint32_t>(crc);
  return chunk;
}

std::vector<std::uint8_t> serialize(const std::vector<Chunk>& chunks) {
  std::size_t total = SIGNATURE.size();
  for (const Chunk& c : chunks) total += 12 + c.data.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), SIGNATURE.begin(), SIGNATURE.end());
  for (const Chunk& c : chunks) {
    write_u32(out, static_cast<std::uint32_t>(c.data.size()));
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    write_u32(out, c.crc);
  }
  return out;
}

}  // namespace veldari::util::image::png
