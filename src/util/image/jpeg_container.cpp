/*
 * Walks a JPEG's markers by their length fields and hands out views into the caller's bytes, so
 * nothing is copied until serialize builds a new file. parse is strict and turns a malformed
 * header into an error, while read_head takes a possibly cut-off prefix and returns what it has
 * gathered so far. Both stop at the start of scan, because the entropy-coded data after it has no
 * segment lengths to follow. Segments from parse can be edited as a list and passed to serialize,
 * as long as the viewed bytes stay alive.
 */
#include "util/image/jpeg_container.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace veldari::util::image::jpeg {

namespace {

// These markers have no length field; reading one would take the next marker's bytes for a length
// and lose the segment boundaries.
bool is_standalone(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

}  // namespace

Result<std::vector<Segment>> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != MARKER_SOI) {
    return fail("not a JPEG file: no start-of-image marker");
  }
  std::vector<Segment> segments;
  std::size_t pos = 2;
  while (true) {
    if (pos >= bytes.size()) return fail("JPEG data ends before the start of scan");
    if (bytes[pos] != 0xFF) return fail("JPEG marker expected at offset " + std::to_string(pos));
    // Any number of 0xFF fill bytes may precede a marker.
    while (pos < bytes.size() && bytes[pos] == 0xFF) ++pos;
    if (pos >= bytes.size()) return fail("JPEG data ends inside a marker");
    const std::uint8_t marker = bytes[pos++];
    if (marker == MARKER_EOI) return segments;
    if (is_standalone(marker) || marker == MARKER_SOI) {
      segments.push_back(Segment{marker, false, {}, {}});
      continue;
    }
    if (bytes.size() - pos < 2) return fail("JPEG data ends inside a segment length");
    // Big-endian, and it counts its own two bytes: 0x00 0x10 gives 16, so 14 payload bytes follow
    // and pos moves on by 16.
    const std::size_t length = (std::size_t{bytes[pos]} << 8) | bytes[pos + 1];
    if (length < 2) return fail("JPEG segment with an invalid length");
    if (length > bytes.size() - pos) return fail("JPEG segment runs past the end of the file");
    Segment segment{marker, true, bytes.subspan(pos + 2, length - 2), {}};
    pos += length;
    if (marker == MARKER_SOS) {
      // The tail keeps the scan data, later scans and the end marker unsplit, so serialize can
      // write them back unchanged.
      segment.tail = bytes.subspan(pos);
      segments.push_back(segment);
      return segments;
    }
    segments.push_back(segment);
  }
}

bool is_exif_segment(const Segment& segment) {
  return segment.marker == MARKER_APP1 && segment.payload.size() >= EXIF_HEADER.size() &&
         std::equal(EXIF_HEADER.begin(), EXIF_HEADER.end(), segment.payload.begin());
}

std::optional<std::span<const std::uint8_t>> find_exif(const std::vector<Segment>& segments) {
  for (const Segment& s : segments) {
    if (is_exif_segment(s)) return s.payload.subspan(EXIF_HEADER.size());
  }
  return std::nullopt;
}

std::optional<HeadFacts> read_head(std::span<const std::uint8_t> head) {
  if (head.size() < 2 || head[0] != 0xFF || head[1] != MARKER_SOI) return std::nullopt;
  HeadFacts facts;
  std::size_t pos = 2;
  while (pos < head.size() && head[pos] == 0xFF) {
    while (pos < head.size() && head[pos] == 0xFF) ++pos;
    if (pos >= head.size()) return facts;
    const std::uint8_t marker = head[pos++];
    if (marker == MARKER_EOI || marker == MARKER_SOS) {
      facts.complete = true;
      return facts;
    }
    if (is_standalone(marker) || marker == MARKER_SOI) continue;
    if (head.size() - pos < 2) return facts;
    const std::size_t length = (std::size_t{head[pos]} << 8) | head[pos + 1];
    // A segment cut off by the end of the head is not examined, even if its EXIF prefix is
    // visible; complete stays false.
    if (length < 2 || length > head.size() - pos) return facts;
    const Segment segment{marker, true, head.subspan(pos + 2, length - 2), {}};
    if (!facts.exif && is_exif_segment(segment)) {
      facts.exif = segment.payload.subspan(EXIF_HEADER.size());
    }
    // SOF0 to SOF15, but not DHT (C4), JPG (C8) or DAC (CC): precision, height, width.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // Five bytes cover the fields read here. A payload starting 08 04 38 07 80 gives height 0x0438
    // = 1080 and width 0x0780 = 1920, stored width first.
    if (frame && !facts.size && segment.payload.size() >= 5) {
      const auto& p = segment.payload;
      facts.size = std::array<std::uint32_t, 2>{(std::uint32_t{p[3]} << 8) | p[4],
                                                (std::uint32_t{p[1]} << 8) | p[2]};
    }
    pos += length;
  }
  return facts;
}

// The outer optional says whether the head settles the question, the inner one whether a block
// exists. A block found early is an answer even when complete is false.
std::optional<std::optional<std::span<const std::uint8_t>>> find_exif_in_head(
    std::span<const std::uint8_t> head) {
  const auto facts = read_head(head);
  if (!facts) return std::nullopt;
  if (facts->exif) return facts->exif;
  if (facts->complete) return std::optional<std::span<const std::uint8_t>>();
  return std::nullopt;
}

// Payloads must not exceed MAX_PAYLOAD, since the length is written in two bytes. No end marker is
// added: it comes from the tail of the SOS segment.
std::vector<std::uint8_t> serialize(const std::vector<Segment>& segments) {
  std::size_t total = 2;
  for (const Segment& s : segments)
    total += 2 + (s.has_length ? 2 : 0) + s.payload.size() + s.tail.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.push_back(0xFF);
  out.push_back(MARKER_SOI);
  for (const Segment& s : segments) {
    out.push_back(0xFF);
    out.push_back(s.marker);
    if (s.has_length) {
      const std::size_t length = s.payload.size() + 2;
      out.push_back(static_cast<std::uint8_t>(length >> 8));
      out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    }
    out.insert(out.end(), s.payload.begin(), s.payload.end());
    out.insert(out.end(), s.tail.begin(), s.tail.end());
  }
  return out;
}

}  // namespace veldari::util::image::jpeg
