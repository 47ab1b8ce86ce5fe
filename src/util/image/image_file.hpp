#pragma once
// Reading an image file's bytes safely, for the detector and the image-set export alike: what
// a hostile or damaged file could do (block the reader, fill the memory, keep the decoder busy
// for minutes) is refused from the file's type, its size and its header, before any decoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/file_stamp.hpp"

namespace veldari::util::image {

// A photo is a few MiB, the largest panoramas some hundreds; a bigger file is refused unread.
inline constexpr std::uint64_t MAX_IMAGE_FILE_SIZE = std::uint64_t{512} << 20;

// All allocations of one decode together stay below this; a file whose header asks for more
// fails before any pixel buffer exists.
inline constexpr std::size_t DECODER_MEMORY_LIMIT = std::size_t{512} << 20;

// Checks a JPEG or PNG held in `bytes` from its header alone: its pixels, decoded with at least
// `channels` 8-bit channels (more where the file has them), fit DECODER_MEMORY_LIMIT, and a
// JPEG has at most jpeg::MAX_SCANS scans. Bytes of any other format pass unchecked.
Result<void> check_image_header(std::span<const std::uint8_t> bytes, unsigned channels);

// Reads the whole file and checks its header (check_image_header): the one read of an image's
// bytes (read_regular_file). The open never waits (a pipe or device put in a photo's place), only
// regular files are read, and a file over MAX_IMAGE_FILE_SIZE is refused without reading it.
std::expected<std::vector<std::uint8_t>, ReadFailure> read_image_bytes(
    const std::filesystem::path& path, unsigned channels);

}  // namespace veldari::util::image
