// libFuzzer entry point for the icon reader.
#include "exercise.h"

namespace {

// Which inputs also go through the writer: one in 1024, chosen by their size and first bytes so
// that a run can be repeated exactly (hashing all of a large input would cost as much as reading
// it). Writing one costs as much as reading some dozens, and the mutation test writes back every
// input it reads.
bool sampled(std::span<const std::uint8_t> data) {
    std::uint32_t hash = 2166136261u ^ static_cast<std::uint32_t>(data.size()); // FNV-1a
    for (std::size_t i = 0; i < data.size() && i < 32; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return (hash & 1023u) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    os2::icon::fuzz::exercise(input, sampled(input));
    return 0;
}
