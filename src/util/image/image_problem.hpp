#pragma once
// Why an image file gave no picture, in the words a person is shown: the one home of the
// reasons a failed record carries, which the page and the batch file's failure_detail show.

#include <cstdint>
#include <span>
#include <string_view>

namespace veldari::util::image {

enum class ImageProblem { empty_file, not_jpeg_or_png, ends_early, damaged };

// "the file is empty", "not a JPEG or PNG image", "the image data ends early", "the image data
// is damaged".
std::string_view problem_reason(ImageProblem problem);

// Whether `bytes` are JPEG or PNG data that stop before their end: a JPEG whose scan has no
// end-of-image marker after it, a PNG without its IEND chunk (or with a chunk cut off), as in a
// copy that was cut short. Anything else, a file with more after its end included: false.
bool data_ends_early(std::span<const std::uint8_t> bytes);

// The reason a decoder made no picture of `bytes`.
ImageProblem undecodable_problem(std::span<const std::uint8_t> bytes);

}  // namespace veldari::util::image
