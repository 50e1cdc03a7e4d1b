#pragma once

#include "shell/page_table.h"

namespace wrenfold::app {

// The page build's files, generated at build time.
const shell::PageTable& embedded_page();

#ifdef WRENFOLD_TESTS
// The end-to-end tests' fixture pages (test builds only).
const shell::PageTable& test_fixture_pages();
#endif

}  // namespace wrenfold::app
