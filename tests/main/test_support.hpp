#pragma once
// The shared test helpers under the names the core's tests use.

#include "support/files.hpp"
#include "support/grid_images.hpp"
#include "support/temp_dir.hpp"

namespace veldari::main::testing {

using veldari::test::Cell;
using veldari::test::fixture;
using veldari::test::grid_model;
using veldari::test::read_file;
using veldari::test::TempDir;
using veldari::test::test_on_onednn;
using veldari::test::write_bytes;
using veldari::test::write_image;

}  // namespace veldari::main::testing
