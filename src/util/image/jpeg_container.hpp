#pragma once
// The marker-segment structure of a JPEG file, read without decoding anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace veldari::util::image::jpeg {

inline constexpr std::uint8_t MARKER_SOI = 0xD8;
inline constexpr std::uint8_t MARKER_EOI = 0xD9;
inline constexpr std::uint8_t MARKER_SOS = 0xDA;
inline constexpr std::uint8_t MARKER_APP0 = 0xE0;
inline constexpr std::uint8_t MARKER_APP1 = 0xE1;

// What the payload of an APP1 segment holding EXIF starts with.
inline constexpr std::array<std::uint8_t, 6> EXIF_HEADER = {'E', 'x', 'i', 'f', 0, 0};

// More scans than any real progressive file has; a crafted file with thousands of tiny scans
// would keep a decoder busy for minutes.
inline constexpr int MAX_SCANS = 500;

// The largest payload a segment can carry: its 16-bit length counts itself.
inline constexpr std::size_t MAX_PAYLOAD = 0xFFFF - 2;

// One marker segment. Views point into the parsed bytes, which must outlive the segment.
struct Segment {
  std::uint8_t marker = 0;
  bool has_length = true;                 // false for the stand-alone markers (RSTn, TEM)
  std::span<const std::uint8_t> payload;  // the bytes after the length field
  std::span<const std::uint8_t> tail;     // SOS only: every byte after its header
};

// Splits a JPEG file into its segments after SOI, up to and including the first SOS (which keeps
// the rest of the file) or an EOI met before any SOS. Fails on a missing SOI, a length of 0 or 1,
// a segment that runs past the end, or data that ends before SOS or EOI.
Result<std::vector<Segment>> parse(std::span<const std::uint8_t> bytes);

// The EXIF block: the payload after "Exif\0\0" of the first APP1 segment that starts with it.
// A present block may be empty.
bool is_exif_segment(const Segment& segment);
std::optional<std::span<const std::uint8_t>> find_exif(const std::vector<Segment>& segments);

// The same from the first bytes of a file alone, walking the segments up to the start of scan:
// the EXIF block (or none) when `head` reaches that far or holds the block, nullopt when the
// head ends first (or is not JPEG data) and the whole file has to be parsed.
std::optional<std::optional<std::span<const std::uint8_t>>> find_exif_in_head(
    std::span<const std::uint8_t> head);

// What the segments before the start of scan tell, as far as `head` (a file's first bytes)
// reaches: the EXIF block and the frame's stored size (the first SOFn segment). `complete` when
// the head reached the start of scan (or EOI). None when `head` is not JPEG data.
struct HeadFacts {
  std::optional<std::span<const std::uint8_t>> exif;
  std::optional<std::array<std::uint32_t, 2>> size;  // width, height as stored
  bool complete = false;
};
std::optional<HeadFacts> read_head(std::span<const std::uint8_t> head);

// SOI followed by every segment in order.
std::vector<std::uint8_t> serialize(const std::vector<Segment>& segments);

}  // namespace veldari::util::image::jpeg
