#include "Output.hpp"

#include <cstdio>

namespace os2rc {

namespace {

std::string hexWord(unsigned long value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08lXUL", value);
    return buffer;
}

// Comments must not be ended early by a "*/" in a file name.
std::string commentSafe(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') {
            out += ' ';
        }
    }
    return out;
}

std::string arrayName(const Resource &r) {
    return "os2_resource_" + std::to_string(r.type) + "_" + std::to_string(r.id);
}

std::string escapeForMake(const std::string &path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#') {
            out += '\\';
        } else if (c == '$') {
            out += '$';
        }
        out += c;
    }
    return out;
}

} // namespace

std::string emitCSource(const std::vector<Resource> &resources, std::string_view scriptName) {
    std::string c;
    c += "/* OS/2 resources of " + commentSafe(scriptName) +
         ", compiled by os2rc. Generated: edit the script instead. */\n\n";
    c += "struct os2_resource_entry {\n"
         "    unsigned long type;\n"
         "    unsigned long id;\n"
         "    unsigned long cb;\n"
         "    const unsigned char *data;\n"
         "};\n\n"
         "struct os2_resource_table {\n"
         "    unsigned long magic;\n"
         "    unsigned long count;\n"
         "    const struct os2_resource_entry *entries;\n"
         "};\n\n";
    for (const Resource &r : resources) {
        std::string where = r.where.file.empty()
                                ? std::string()
                                : std::string(", ") +
                                      std::filesystem::path(r.where.file).filename().string() +
                                      ":" + std::to_string(r.where.line);
        c += "/* " + resourceTypeName(r.type) + " " + std::to_string(r.id) + ", " +
             std::to_string(r.data.size()) + " bytes" + commentSafe(where) + " */\n";
        // An empty resource still gets a byte so that the array is valid C.
        std::size_t length = r.data.empty() ? 1 : r.data.size();
        c += "static const unsigned char " + arrayName(r) + "[" + std::to_string(length) +
             "] __attribute__((aligned(4))) = {";
        if (r.data.empty()) {
            c += "0";
        }
        for (std::size_t i = 0; i < r.data.size(); ++i) {
            c += i % 12 == 0 ? "\n    " : " ";
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X,", r.data[i]);
            c += byte;
        }
        c += "\n};\n\n";
    }
    if (!resources.empty()) {
        c += "static const struct os2_resource_entry os2_resource_entries[" +
             std::to_string(resources.size()) + "] = {\n";
        for (const Resource &r : resources) {
            c += "    {" + std::to_string(r.type) + "UL, " + std::to_string(r.id) + "UL, " +
                 std::to_string(r.data.size()) + "UL, " + arrayName(r) + "},\n";
        }
        c += "};\n\n";
    }
    c += "extern __attribute__((visibility(\"default\"))) const struct os2_resource_table "
         "os2_resource_table;\n";
    c += "__attribute__((visibility(\"default\"))) const struct os2_resource_table "
         "os2_resource_table = {\n";
    c += "    " + hexWord(kResourceTableMagic) + ", " + std::to_string(resources.size()) + "UL, " +
         (resources.empty() ? std::string("0") : std::string("os2_resource_entries")) + "};\n";
    return c;
}

std::string formatDepfile(const std::filesystem::path &target,
                          const std::vector<std::filesystem::path> &dependencies) {
    std::string out = escapeForMake(target.string()) + ":";
    for (const auto &dependency : dependencies) {
        out += " \\\n  " + escapeForMake(dependency.string());
    }
    out += "\n";
    return out;
}

} // namespace os2rc
