// The yardstick of the relay's start-up: a C++ program that does nothing but exit like the relay.
#include <string>

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    return first == "codex-hook-relay" ? 2 : 0;
}
