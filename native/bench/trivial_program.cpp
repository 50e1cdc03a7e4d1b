// The yardsticks of the relay. Without more arguments: a C++ program that does nothing but exit
// like the relay. With "--store <file>" after the first argument: the least that storing an event
// takes, standard input written into a new file beside <file>, flushed, renamed over it and the
// folder flushed, as the relay's store does it.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

int store(const std::string& file) {
    char input[65536];
    const ssize_t length = read(STDIN_FILENO, input, sizeof input);
    if (length <= 0) return 1;
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string temporary = file + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const bool written = write(fd, input, static_cast<std::size_t>(length)) == length && fsync(fd) == 0;
    if (close(fd) != 0 || !written || rename(temporary.c_str(), file.c_str()) != 0) return 1;
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return 1;
    const bool synced = fsync(directory) == 0;
    return close(directory) == 0 && synced ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (argc == 4 && std::string(argv[2]) == "--store") return store(argv[3]);
    return first == "codex-hook-relay" ? 2 : 0;
}
