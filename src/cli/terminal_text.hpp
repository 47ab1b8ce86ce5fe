#pragma once
// Text shown on a terminal: a file name may hold control characters (an ESC sequence that
// clears the screen, moves the cursor or changes the title); they are shown escaped.

#include <string>
#include <string_view>

namespace veldari::cli {

// `text` as valid UTF-8 with every C0 control, DEL and C1 control written as \xHH (line feed,
// carriage return and tab too: a terminal line stays one line).
std::string terminal_text(std::string_view text);

}  // namespace veldari::cli
