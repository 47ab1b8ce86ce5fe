#pragma once
// The chunk structure of a PNG file, read without decoding anything.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace veldari::util::image::png {

inline constexpr std::array<std::uint8_t, 8> SIGNATURE = {0x89, 'P',  'N',  'G',
                                                          0x0D, 0x0A, 0x1A, 0x0A};

// One chunk. `data` points into the parsed bytes (or into a buffer the caller keeps alive).
struct Chunk {
  std::array<std::uint8_t, 4> type{};
  std::span<const std::uint8_t> data;
  std::uint32_t crc = 0;  // as stored; serialize() writes it unchanged

  bool is(const char (&name)[5]) const;
};

// Splits a PNG file into its chunks after the signature, up to and including IEND or up to the
// end of the data; bytes after IEND are ignored. Fails on a wrong signature or a chunk that runs
// past the end of the data. CRCs are not checked here (the decoder does that).
Result<std::vector<Chunk>> parse(std::span<const std::uint8_t> bytes);

// The data of the first eXIf chunk.
std::optional<std::span<const std::uint8_t>> find_exif(const std::vector<Chunk>& chunks);

// A chunk with a freshly computed CRC-32 over type and data.
Chunk make_chunk(const char (&type)[5], std::span<const std::uint8_t> data);

// The signature followed by every chunk in order.
std::vector<std::uint8_t> serialize(const std::vector<Chunk>& chunks);

}  // namespace veldari::util::image::png
