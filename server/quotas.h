// How much of each kind the server keeps for a guest one process may hold. Like OS/2's own limits
// they keep one program from exhausting the session for all the others; past one, the request is
// refused with the error OS/2 gives for it. server/README.md lists them; a session's settings
// may set others ("limits" in settings.json), which tests use to reach them quickly.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace os2server {

struct Limits {
    uint32_t windows = 131072;          // per process
    uint32_t timers = 1024;             // per process, window and queue timers together
    uint32_t stringHandles = 65536;     // per process, each DrgAddStrHandle counted
    uint32_t pointers = 16384;          // per process, pointer handles made or reserved
    uint32_t queues = 1024;             // per process, DosCreateQueue queues
    uint32_t queuedPosts = 65536;       // per message queue, posted and not yet taken
    uint64_t surfaceBytes = 256u << 20; // per process, the drawing surfaces of its windows

    static Limits fromSettings(const nlohmann::json &settings) {
        Limits l;
        if (!settings.is_object() || !settings.contains("limits") ||
            !settings["limits"].is_object())
            return l;
        const nlohmann::json &j = settings["limits"];
        auto take = [&j](const char *name, auto *field) {
            if (j.contains(name) && j[name].is_number_unsigned() && j[name].get<uint64_t>() > 0)
                *field = static_cast<std::remove_pointer_t<decltype(field)>>(
                    std::min<uint64_t>(j[name].get<uint64_t>(), UINT32_MAX));
        };
        take("windows", &l.windows);
        take("timers", &l.timers);
        take("string_handles", &l.stringHandles);
        take("pointers", &l.pointers);
        take("queues", &l.queues);
        take("queued_posts", &l.queuedPosts);
        if (j.contains("surface_bytes") && j["surface_bytes"].is_number_unsigned() &&
            j["surface_bytes"].get<uint64_t>() > 0)
            l.surfaceBytes = j["surface_bytes"].get<uint64_t>();
        return l;
    }

    nlohmann::json toJson() const {
        return {
            {"windows", windows},           {"timers", timers}, {"string_handles", stringHandles},
            {"pointers", pointers},         {"queues", queues}, {"queued_posts", queuedPosts},
            {"surface_bytes", surfaceBytes}};
    }
};

} // namespace os2server
