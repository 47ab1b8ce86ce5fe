#pragma once
// A small survey whose overview is counted by hand, for the tests of the overview through the
// page's command and through veldari-detect --overview.
//
//   .           a.jpg human, taken 2024-06-01 06:15
//   cam1        b.jpg animal 2024-06-01 06:40, c.jpg animal 2024-06-02 22:05, d.png animal
//               (no date), e.png empty, f.jpg not an image
//   cam2/night  g.png and h.png vehicles, i.png empty (no dates)
//   site "B",x  j.png empty
//
// Per folder (images, animals, humans, vehicles, empty, unreadable): . 1 0 1 0 0 0;
// cam1 5 3 0 0 1 1; cam2/night 3 0 0 2 1 0; site "B",x 1 0 0 0 1 0. Over time: hour 6 two
// photos (one animal, one human), hour 22 one (an animal); 2024-06-01 two photos (one animal,
// one human), 2024-06-02 one (an animal); without a date six photos (one animal, two vehicles).

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/grid_images.hpp"

namespace veldari::test {

// Gives the photo at `file` the time it was taken as a camera writes it (exiftool); false when
// exiftool fails.
inline bool set_taken(const std::filesystem::path& file, const std::string& when) {
  const std::string command = "exiftool -q -overwrite_original -EXIF:DateTimeOriginal='" + when +
                              "' '" + file.native() + "'";
  return std::system(command.c_str()) == 0;
}

// The survey above in `folder`; false when a date could not be written.
inline bool write_survey(const std::filesystem::path& folder) {
  write_image(folder / "a.jpg", Cell::human);
  write_image(folder / "cam1" / "b.jpg", Cell::animal);
  write_image(folder / "cam1" / "c.jpg", Cell::animal);
  write_image(folder / "cam1" / "d.png", Cell::animal);
  write_image(folder / "cam1" / "e.png", Cell::none);
  write_bytes(folder / "cam1" / "f.jpg", "not an image");
  write_image(folder / "cam2" / "night" / "g.png", Cell::vehicle);
  write_image(folder / "cam2" / "night" / "h.png", Cell::vehicle);
  write_image(folder / "cam2" / "night" / "i.png", Cell::none);
  write_image(folder / "site \"B\",x" / "j.png", Cell::none);
  return set_taken(folder / "a.jpg", "2024:06:01 06:15:00") &&
         set_taken(folder / "cam1" / "b.jpg", "2024:06:01 06:40:00") &&
         set_taken(folder / "cam1" / "c.jpg", "2024:06:02 22:05:00");
}

}  // namespace veldari::test
