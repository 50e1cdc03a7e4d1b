// A scan of the chosen screenshot folder when nothing in it changed (the folder's time and the
// settled list say so) against a discovery of the same folder of 10,000 files, in the same run.
// The goal: the cached scan costs under 1% of the discovery. Prints the figures; never fails on
// them.

#include "screenshot_candidates/screenshot_candidates.h"
#include "bench_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace wrenfold;
using wrenfold::bench::median_time;

constexpr int files = 10'000;

}  // namespace

int main() {
    const auto made = wrenfold::bench::private_folder("wrenfold-scan-bench");
    if (!made) return 1;
    const fs::path root = *made;
    const fs::path shots = root / "Screenshots";
    fs::create_directories(shots);
    for (int i = 0; i < files; ++i) {
        const fs::path file = shots / ("Screenshot " + std::to_string(i) + ".png");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, "\x89PNG", 4) != 4) return 1;
        const timespec times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
        ::futimens(fd, times);
        ::close(fd);
    }

    auto state = screenshot_candidates::ScreenshotCandidateState::from_config_dir(root / "config");
    shell::AssetScope scope;
    if (!state || !(*state)->configure(shots.native(), scope)) {
        std::fprintf(stderr, "the folder could not be chosen\n");
        return 1;
    }
    // Once settled, a scan with nothing changed answers from what it remembers.
    (void)(*state)->scan();
    std::size_t offered = 0;
    const double cached = median_time(2'001, [&] { offered += (*state)->scan().candidates.size(); });
    std::size_t found = 0;
    const double discovery = median_time(9, [&] { found += screenshot_candidates::discover(shots)->size(); });
    std::printf("cached scan: %.1f us (median of 2,001); discovery of %d files: %.0f us (median of 9; %zu kept)\n",
                cached, files, discovery, found / 9);
    std::printf("cached / discovery: %.3f%% (goal: under 1%%)\n", 100.0 * cached / discovery);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return offered > 0 ? 0 : 1;
}
