// Runs a command many times and reports its whole-process time and peak memory.
//
//   process-bench [--stdin <file>] <runs> <command> [arguments...]
//
// Standard input is /dev/null, or <file> opened afresh for every run; output goes to /dev/null.
// Prints one line of JSON: runs, mean and median wall time in microseconds, peak resident
// memory in KiB (the largest of any run, as the kernel reports it for the child).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

int main(int argc, char** argv) {
    const char* input = "/dev/null";
    if (argc > 2 && std::strcmp(argv[1], "--stdin") == 0) {
        input = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: process-bench [--stdin <file>] <runs> <command> [arguments...]\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    std::vector<double> micros;
    long peak_kib = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_RDWR);
            const int in = open(input, O_RDONLY);
            dup2(in, 0);
            dup2(null, 1);
            dup2(null, 2);
            execv(argv[2], argv + 2);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        const auto end = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        peak_kib = std::max(peak_kib, usage.ru_maxrss);
    }
    std::sort(micros.begin(), micros.end());
    const double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
    std::printf("{\"runs\": %d, \"mean_us\": %.1f, \"median_us\": %.1f, \"peak_rss_kib\": %ld}\n", runs, mean,
                micros[micros.size() / 2], peak_kib);
    return 0;
}
