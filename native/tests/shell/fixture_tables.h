#pragma once

#include "shell/page_table.h"

namespace wrenfold::tests {

// Tables the build generates from the fixtures with the real generator (see CMakeLists.txt).
const shell::PageTable& fixture_page();  // fixtures/page, keys "/<relative path>"
const shell::PageTable& prefixed_fixture_page();  // fixtures/page, keys "/__test/<relative path>"
const shell::PageTable& sized_image_page();  // the sized images, keys "/<name>"
const shell::PageTable& empty_page();  // an empty folder

}  // namespace wrenfold::tests
