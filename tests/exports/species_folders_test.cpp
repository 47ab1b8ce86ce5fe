/*
 * Checks how species labels turn into folder names, by comparing whole result lists. The first
 * test passes one label at a time, so no numbering interferes; the second passes labels that
 * collide.
 */
#include "exports/species_folders.hpp"

#include <gtest/gtest.h>

namespace veldari::exports {
namespace {

TEST(SpeciesFolders, LabelsBecomeSafeFolderNames) {
  // The two bytes of é are bytes 200 and 201, so a cut at 200 bytes must drop the whole character.
  const std::string long_label = std::string(199, 'a') + "\xc3\xa9" + "tail";  // é across 200
  const std::pair<std::string, std::string> cases[] = {
      {"red deer", "red deer"},
      {"Cervus elaphus / hippelaphus", "Cervus elaphus _ hippelaphus"},
      {"..", "__"},
      {".", "_"},
      {"../../etc", ".._.._etc"},
      {"line\nbreak\ttab\x7f", "line_break_tab_"},
      {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"  padded  ", "padded"},
      {"   ", "_"},
      {"Mustela sp.", "Mustela sp."},
      {"Chevreuil européen", "Chevreuil européen"},
      {long_label, std::string(199, 'a')},
  };
  for (const auto& [label, folder] : cases) {
    EXPECT_EQ(species_folders({label}), std::vector<std::string>{folder}) << label;
  }
}

TEST(SpeciesFolders, NamesThatMeetAreNumberedInLabelOrder) {
  // Case is ignored when names meet. Even the first "unclassified" gets (2), so that name counts
  // as taken from the start.
  EXPECT_EQ(species_folders({"fox", "Fox", "f/x", "f:x", "unclassified", "Unclassified", "FOX"}),
            (std::vector<std::string>{"fox", "Fox (2)", "f_x", "f_x (2)", "unclassified (2)",
                                      "Unclassified (3)", "FOX (3)"}));
}

}  // namespace
}  // namespace veldari::exports
