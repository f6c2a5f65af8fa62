// os2rc: compiles an OS/2 resource script into a C source that a guest module links.
#include "Compiler.hpp"
#include "Output.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Writes beside the target and renames, so that no reader ever sees half a file.
void writeFileAtomically(const fs::path &path, const std::string &content) {
    fs::path temporary = path;
    temporary += ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot create '" + temporary.string() +
                                     "': " + std::strerror(errno));
        }
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw std::runtime_error("cannot write '" + temporary.string() + "'");
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw std::runtime_error("cannot create '" + path.string() + "': " + ec.message());
    }
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"os2rc: compile an OS/2 resource script (.rc) into a C source for a guest "
                 "module"};
    std::string input;
    std::string output;
    std::string depfile;
    std::vector<std::string> includeDirs;
    std::vector<std::string> defines;
    app.add_option("input", input, "the resource script")->required();
    app.add_option("-o,--output", output, "the C source to write")->required();
    // One value per -I or -D, so that "-I dir script.rc" leaves the script to be the input.
    app.add_option("-I,--include-dir", includeDirs,
                   "a folder searched for included files and the files statements name")
        ->allow_extra_args(false);
    app.add_option("-D,--define", defines, "NAME=VALUE or NAME, defined before the script")
        ->allow_extra_args(false);
    app.add_option("--depfile", depfile,
                   "also write a make-style dependency file listing every file read");
    CLI11_PARSE(app, argc, argv);

    os2rc::CompileOptions options;
    options.script = input;
    for (const std::string &dir : includeDirs) {
        options.includeDirs.emplace_back(dir);
    }
    for (const std::string &define : defines) {
        auto equals = define.find('=');
        if (equals == std::string::npos) {
            options.defines.emplace_back(define, "1");
        } else {
            options.defines.emplace_back(define.substr(0, equals), define.substr(equals + 1));
        }
    }

    try {
        os2rc::CompileOutput result = os2rc::compileScript(options);
        for (const std::string &warning : result.warnings) {
            std::cerr << warning << "\n";
        }
        writeFileAtomically(
            output, os2rc::emitCSource(result.resources, fs::path(input).filename().string()));
        if (!depfile.empty()) {
            writeFileAtomically(
                depfile,
                os2rc::formatDepfile(fs::absolute(output).lexically_normal(), result.dependencies));
        }
    } catch (const os2rc::CompileError &error) {
        std::cerr << error.format();
        // A stale table from an earlier run must not be linked as if this one had worked.
        std::error_code ignored;
        fs::remove(output, ignored);
        return 1;
    } catch (const std::exception &error) {
        std::cerr << "os2rc: error: " << error.what() << "\n";
        std::error_code ignored;
        fs::remove(output, ignored);
        return 1;
    }
    return 0;
}
