// Fields of a control request's JSON, read without trusting it: a field that is missing, of the
// wrong type or out of range gives the fallback, never an exception or a conversion that
// overflows.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace os2server::fields {

template <typename T> T number(const nlohmann::json &j, const char *key, T fallback) {
    if (!j.is_object())
        return fallback;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
        return fallback;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        return std::in_range<T>(v) ? static_cast<T>(v) : fallback;
    }
    auto v = it->get<int64_t>();
    return std::in_range<T>(v) ? static_cast<T>(v) : fallback;
}

inline bool flag(const nlohmann::json &j, const char *key, bool fallback) {
    if (!j.is_object())
        return fallback;
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

inline std::string text(const nlohmann::json &j, const char *key) {
    if (!j.is_object())
        return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace os2server::fields
