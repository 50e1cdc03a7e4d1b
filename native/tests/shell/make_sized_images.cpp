// Build-time helper: writes the sized image fixtures into the folder named on the command line.

#include "sized_images.h"

#include <filesystem>
#include <fstream>
#include <iostream>

// Exit code 2 means a wrong argument count and 1 a failed write, so the caller can tell them
// apart.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make-sized-images <folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto& image : wrenfold::tests::sized_images) {
        const std::string bytes = wrenfold::tests::sized_image_bytes(image.size);
        // Binary mode keeps newline bytes untranslated, and truncation drops what an earlier run
        // left.
        std::ofstream out(folder / image.name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open ends here too, because it sets the stream's fail flag.
        if (!out) {
            std::cerr << "make-sized-images: cannot write " << (folder / image.name) << '\n';
            return 1;
        }
    }
    return 0;
}
