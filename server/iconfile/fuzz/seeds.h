// Icons of every kind this library reads, made in memory, as seeds for mutation and fuzzing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace os2::icon::fuzz {

using Seed = std::pair<std::string, std::vector<std::uint8_t>>;

std::vector<Seed> generatedSeeds();

} // namespace os2::icon::fuzz
