#pragma once
// The preview addresses the page may ask for: veldari://thumb/<index>?size=S and
// veldari://image/<index>. Only a record's position is ever taken from the page, never a path.

#include <cstdint>
#include <optional>
#include <string_view>

namespace veldari::review {

inline constexpr std::string_view THUMB_HOST = "thumb";
inline constexpr std::string_view IMAGE_HOST = "image";
inline constexpr std::uint32_t DEFAULT_THUMB_SIDE = 256;

struct PreviewRequest {
  std::size_t index = 0;        // position in the run's results
  std::uint32_t long_side = 0;  // of the answer, at most

  friend bool operator==(const PreviewRequest&, const PreviewRequest&) = default;
};

// Reads the host, the path (still percent-encoded, "/<index>") and the query (absent: none) of
// a request. The index is plain decimal digits without a leading zero; a thumbnail's query is
// absent or exactly "size=S" with S from 1 to THUMB_MAX_SIDE. Anything else gives none.
std::optional<PreviewRequest> parse_preview_request(std::string_view host, std::string_view path,
                                                    std::optional<std::string_view> query);

}  // namespace veldari::review
