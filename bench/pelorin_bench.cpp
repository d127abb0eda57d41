// pelorin-bench activate FOLDER VARIANT: one activation, exactly as a button press makes it.
// pelorin-bench time FOLDER VARIANT: the same, printing the microseconds the activation took.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "activation.h"
#include "files.h"

int main(int argc, char** argv)
{
    const std::string_view mode = argc == 4 ? argv[1] : "";
    if (mode != "activate" && mode != "time") {
        (void)std::fprintf(stderr, "usage: pelorin-bench activate|time FOLDER VARIANT (a name in src/variants.h)\n");
        return 2;
    }
    const Variant* chosen = find_variant(argv[3]);
    if (!chosen) {
        (void)std::fprintf(stderr, "pelorin-bench: no variant %s\n", argv[3]);
        return 2;
    }
    if (::chdir(argv[2]) != 0) {
        (void)std::fprintf(stderr, "pelorin-bench: %s: %s\n", argv[2], std::strerror(errno));
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    Activation result = activate(*chosen);
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    if (result.outcome != Activation::Outcome::done) {
        std::printf("%s\n", result.message.c_str());
        return 1;
    }
    if (mode == "time")
        std::printf("%.1f\n", took.count());
    return 0;
}
