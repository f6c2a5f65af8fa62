#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace wpsh {
namespace {

constexpr const char *kFormat = "wpshell-state";
constexpr int kVersion = 1;
constexpr size_t kMaxStateFile = 64 * 1024 * 1024;

bool writeAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool syncDirectory(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A handle, as the file holds it: a number that names a shell handle.
bool readHandle(const nlohmann::json &j, HOBJECT *out) {
    if (!j.is_number_unsigned())
        return false;
    uint64_t v = j.get<uint64_t>();
    if (v > 0xFFFFFFFFu || !wps::Registry::validHandle(static_cast<HOBJECT>(v)))
        return false;
    *out = static_cast<HOBJECT>(v);
    return true;
}

bool readText(const nlohmann::json &j, std::string *out) {
    if (!j.is_string())
        return false;
    auto bytes = textToBytes(j.get<std::string>());
    if (!bytes)
        return false;
    *out = std::move(*bytes);
    return true;
}

} // namespace

std::string bytesToText(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::optional<std::string> textToBytes(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) |
                                            (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

nlohmann::json toJson(const State &state) {
    nlohmann::json classes = nlohmann::json::array();
    for (const SavedClass &c : state.classes)
        classes.push_back({{"name", bytesToText(c.name)}, {"module", bytesToText(c.module)}});
    nlohmann::json objects = nlohmann::json::array();
    for (const SavedObject &o : state.objects) {
        nlohmann::json values = nlohmann::json::object();
        for (const auto &[cls, keys] : o.values) {
            nlohmann::json k = nlohmann::json::object();
            for (const auto &[key, value] : keys)
                k[std::to_string(key)] = bytesToText(value);
            values[bytesToText(cls)] = k;
        }
        nlohmann::json j = {
            {"handle", o.handle}, {"class", bytesToText(o.className)}, {"values", values}};
        if (o.fileSystem())
            j["path"] = bytesToText(o.path);
        else
            j["folder"] = o.folder;
        objects.push_back(j);
    }
    return {{"format", kFormat},
            {"version", kVersion},
            {"next", {{"abstract", state.nextAbstract}, {"filesystem", state.nextFileSystem}}},
            {"classes", classes},
            {"objects", objects}};
}

std::optional<State> fromJson(const nlohmann::json &j, std::string *problem) {
    auto fail = [&](const std::string &why) -> std::optional<State> {
        *problem = why;
        return std::nullopt;
    };
    if (!j.is_object() || j.value("format", "") != kFormat)
        return fail("it is not a saved shell state");
    if (!j.contains("version") || !j["version"].is_number_integer() ||
        j["version"].get<int>() != kVersion)
        return fail("its version is not " + std::to_string(kVersion));
    State s;
    const nlohmann::json &next = j.value("next", nlohmann::json());
    if (!next.is_object() || !next.value("abstract", nlohmann::json()).is_number_unsigned() ||
        !next.value("filesystem", nlohmann::json()).is_number_unsigned())
        return fail("the handle counters are missing");
    s.nextAbstract = next["abstract"].get<ULONG>();
    s.nextFileSystem = next["filesystem"].get<ULONG>();
    if (s.nextAbstract < 1 || s.nextAbstract > 0xFFFF || s.nextFileSystem < 1 ||
        s.nextFileSystem > 0xFFFF)
        return fail("a handle counter is out of range");
    const nlohmann::json &classes = j.value("classes", nlohmann::json());
    if (!classes.is_array())
        return fail("the class list is missing");
    std::set<std::string> names;
    for (const auto &c : classes) {
        SavedClass sc;
        if (!c.is_object() || !readText(c.value("name", nlohmann::json()), &sc.name) ||
            !readText(c.value("module", nlohmann::json()), &sc.module) || sc.name.empty() ||
            sc.module.empty())
            return fail("a class entry is malformed");
        if (!names.insert(sc.name).second)
            return fail("class " + sc.name + " is listed twice");
        s.classes.push_back(std::move(sc));
    }
    const nlohmann::json &objects = j.value("objects", nlohmann::json());
    if (!objects.is_array())
        return fail("the object list is missing");
    std::set<HOBJECT> handles;
    for (const auto &o : objects) {
        SavedObject so;
        if (!o.is_object() || !readHandle(o.value("handle", nlohmann::json()), &so.handle) ||
            !readText(o.value("class", nlohmann::json()), &so.className) || so.className.empty())
            return fail("an object entry is malformed");
        if (!handles.insert(so.handle).second)
            return fail("handle " + std::to_string(so.handle) + " is given twice");
        if (so.fileSystem()) {
            if (!readText(o.value("path", nlohmann::json()), &so.path) || so.path.empty() ||
                so.path.front() != '/')
                return fail("file-system object " + std::to_string(so.handle) + " has no path");
        } else if (!readHandle(o.value("folder", nlohmann::json()), &so.folder)) {
            return fail("abstract object " + std::to_string(so.handle) + " has no folder");
        }
        const nlohmann::json &values = o.value("values", nlohmann::json());
        if (!values.is_object())
            return fail("object " + std::to_string(so.handle) + " has no values");
        for (const auto &[cls, keys] : values.items()) {
            auto className = textToBytes(cls);
            if (!className || !keys.is_object())
                return fail("object " + std::to_string(so.handle) + " has malformed values");
            for (const auto &[key, value] : keys.items()) {
                char *end = nullptr;
                unsigned long k = std::strtoul(key.c_str(), &end, 10);
                std::string bytes;
                if (key.empty() || *end != '\0' || !readText(value, &bytes))
                    return fail("object " + std::to_string(so.handle) + " has a malformed value");
                so.values[*className][static_cast<ULONG>(k)] = std::move(bytes);
            }
        }
        s.objects.push_back(std::move(so));
    }
    return s;
}

Store::Store(std::string dir) : dir_(std::move(dir)), file_(dir_ + "/state.json") {}

State Store::load() {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0)
        return State{};
    std::string problem;
    std::optional<State> state;
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxStateFile) {
        problem = "it is no regular file of a sensible size";
    } else {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
        if (j.is_discarded())
            problem = "it is not JSON";
        else
            state = fromJson(j, &problem);
    }
    if (state)
        return *state;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    tm parts{};
    ::localtime_r(&now, &parts);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    std::string aside = file_ + ".corrupt-" + stamp;
    for (int n = 1; ::access(aside.c_str(), F_OK) == 0; ++n)
        aside = file_ + ".corrupt-" + stamp + "-" + std::to_string(n);
    if (::rename(file_.c_str(), aside.c_str()) == 0)
        wps::log("saved state %s is corrupt (%s): kept as %s; the shell starts empty",
                 file_.c_str(), problem.c_str(), aside.c_str());
    else {
        wps::log("saved state %s is corrupt (%s) and cannot be renamed aside (%s); the shell "
                 "starts empty and will not save over it",
                 file_.c_str(), problem.c_str(), std::strerror(errno));
        blocked_ = true;
    }
    return State{};
}

bool Store::save(const State &state) {
    if (blocked_)
        return false; // a corrupt file that could not be put aside is never overwritten
    std::string text = toJson(state).dump(1) + "\n";
    std::string temporary = file_ + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        wps::log("state cannot be saved: %s: %s", temporary.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), file_.c_str()) != 0) {
        wps::log("state cannot be saved: %s", std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    syncDirectory(dir_);
    return true;
}

} // namespace wpsh
