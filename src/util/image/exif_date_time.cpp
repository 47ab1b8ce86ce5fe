#include "util/image/exif_date_time.hpp"

#include "util/image/tiff_reader.hpp"

namespace veldari::util::image {
namespace {

constexpr std::uint16_t TAG_EXIF_IFD = 0x8769;
constexpr std::uint16_t TAG_DATE_TIME_ORIGINAL = 0x9003;
constexpr std::uint16_t TYPE_ASCII = 2;
constexpr std::uint16_t TYPE_LONG = 4;
constexpr std::size_t DATE_TIME_LENGTH = 19;  // "YYYY:MM:DD HH:MM:SS"

// "YYYY:MM:DD HH:MM:SS" with a month, day, hour, minute and second in range; a camera with an
// unset clock writes blanks or zeros.
bool is_date_time(const std::string& t) {
  if (t.size() != DATE_TIME_LENGTH) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char want = i == 4 || i == 7 || i == 13 || i == 16 ? ':' : i == 10 ? ' ' : '0';
    if (want == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != want) return false;
  }
  const auto number = [&t](std::size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  return number(0) * 100 + number(2) > 0 && number(5) >= 1 && number(5) <= 12 && number(8) >= 1 &&
         number(8) <= 31 && number(11) <= 23 && number(14) <= 59 && number(17) <= 60;
}

// The entry `tag` of the IFD at `ifd`: its type, count and the offset of its value field.
struct Entry {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::size_t value = 0;
};

std::optional<Entry> find_entry(const TiffReader& tiff, std::uint32_t ifd, std::uint16_t tag) {
  std::uint16_t n = 0;
  if (!tiff.u16(ifd, n)) return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t at = std::size_t{ifd} + 2 + 12 * std::size_t{i};
    Entry e;
    std::uint16_t t = 0;
    if (!tiff.u16(at, t) || !tiff.u16(at + 2, e.type) || !tiff.u32(at + 4, e.count)) {
      return std::nullopt;
    }
    e.value = at + 8;
    if (t == tag) return e;
  }
  return std::nullopt;
}

std::optional<std::string> ascii_date_time(const TiffReader& tiff, std::uint32_t ifd,
                                           std::uint16_t tag) {
  const auto e = find_entry(tiff, ifd, tag);
  // The text and its terminating NUL: 20 bytes, so the value field holds an offset.
  if (!e || e->type != TYPE_ASCII || e->count < DATE_TIME_LENGTH) return std::nullopt;
  std::uint32_t offset = 0;
  std::span<const std::uint8_t> text;
  if (!tiff.u32(e->value, offset) || !tiff.bytes(offset, DATE_TIME_LENGTH, text)) {
    return std::nullopt;
  }
  std::string t(text.begin(), text.end());
  if (!is_date_time(t)) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> exif_date_time(std::span<const std::uint8_t> exif) {
  TiffReader tiff(exif_tiff(exif));
  std::uint32_t ifd0 = 0;
  if (!tiff.init() || !tiff.u32(4, ifd0)) return std::nullopt;
  const auto sub = find_entry(tiff, ifd0, TAG_EXIF_IFD);
  std::uint32_t exif_ifd = 0;
  if (!sub || sub->type != TYPE_LONG || !tiff.u32(sub->value, exif_ifd)) return std::nullopt;
  return ascii_date_time(tiff, exif_ifd, TAG_DATE_TIME_ORIGINAL);
}

}  // namespace veldari::util::image
