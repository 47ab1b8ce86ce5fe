/*
 * Turns a preview address into an image index and a side length, or nothing when any part is not
 * exactly as expected. The host decides between thumbnail and large view, and only a thumbnail may
 * carry a query. The index is not compared with the number of images here.
 */
#include "review/preview_request.hpp"

#include "review/preview.hpp"

namespace veldari::review {

namespace {

// Plain decimal, no sign, no leading zero, no more than nine digits (far beyond any run).
std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nine digits keep the value below 10^9, so it cannot overflow; a lone "0" is still accepted.
  if (text.empty() || text.size() > 9) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<PreviewRequest> parse_preview_request(std::string_view host, std::string_view path,
                                                    std::optional<std::string_view> query) {
  const bool thumb = host == THUMB_HOST;
  if (!thumb && host != IMAGE_HOST) return std::nullopt;
  if (!path.starts_with('/')) return std::nullopt;
  const auto index = decimal(path.substr(1));
  if (!index) return std::nullopt;

  std::uint32_t side = thumb ? DEFAULT_THUMB_SIDE : IMAGE_SIDE;
  if (query) {
    // The large view refuses even an empty query. For a thumbnail "size=256" gives 256, while
    // "size=0", "size=0256" and "size=513" are refused.
    if (!thumb || !query->starts_with("size=")) return std::nullopt;
    const auto size = decimal(query->substr(5));
    if (!size || *size < 1 || *size > THUMB_MAX_SIDE) return std::nullopt;
    side = static_cast<std::uint32_t>(*size);
  }
  return PreviewRequest{static_cast<std::size_t>(*index), side};
}

}  // namespace veldari::review
