#pragma once
// The folders of an image-set export sorted by species: one per classifier label.

#include <string>
#include <string_view>
#include <vector>

namespace veldari::exports {

// The folder of the photos whose animals have no label: below the classify threshold, or
// their classification failed.
inline constexpr std::string_view UNCLASSIFIED_FOLDER = "unclassified";

// One folder name per label, in label order. A label's folder is the label with every
// control character, "/" and the characters FAT and NTFS refuse (\ : * ? " < > |) as "_",
// spaces trimmed at both ends, a name of dots alone (".", "..") as underscores, cut to at most
// 200 bytes on a character boundary. Names that would meet (each other, or UNCLASSIFIED_FOLDER),
// also on a file system that ignores the case of ASCII letters (a memory card's), get " (2)",
// " (3)", ... in label order.
std::vector<std::string> species_folders(const std::vector<std::string>& labels);

}  // namespace veldari::exports
