// libFuzzer entry point for the icon reader.
#include "exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    os2::icon::fuzz::exercise(std::span(data, size));
    return 0;
}
