// The C preprocessor subset of resource scripts: includes, object-like macros, conditionals.
#pragma once

#include "Expression.hpp"
#include "FileFinder.hpp"
#include "Lexer.hpp"

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace os2rc {

class Preprocessor : public TokenSource {
  public:
    explicit Preprocessor(std::vector<std::filesystem::path> includeDirs);

    // A -D NAME=VALUE definition; VALUE empty defines NAME as nothing.
    void defineFromCommandLine(const std::string &name, const std::string &value);

    void openScript(const std::filesystem::path &path);

    // RCINCLUDE: continue with another resource script, then the rest of the current one.
    void includeScript(std::string_view name, const Location &where);

    // Macro-expanded tokens of the resource statements; the stream ends in End tokens.
    const Token &peek(std::size_t ahead = 0) override;
    Token next() override;

    // The next token if it continues the line of the last token taken, else null.
    const Token *peekSameLine();

    // Looks up a file named by a statement: beside the file holding it, beside the main script,
    // then in the include folders.
    std::optional<FoundFile> findNamedFile(std::string_view name, const Location &where);

    // Every file read so far (scripts, headers, resource files), once each, in reading order.
    const std::vector<std::filesystem::path> &dependencies() const { return dependencies_; }
    void addDependency(const std::filesystem::path &path);

    bool isDefined(const std::string &name) const {
        return macros_.count(name) != 0 || name == "__has_include";
    }

    // "file:line: warning: ..." lines from #warning directives.
    const std::vector<std::string> &warnings() const { return warnings_; }

  private:
    struct Macro {
        std::vector<Token> body;
        bool functionLike = false;
        std::string parameters; // spelling of the parameter list, to compare redefinitions
        Location where;
    };
    struct Conditional {
        bool active = false;       // this branch is being compiled
        bool parentActive = false; // the enclosing text is being compiled
        bool taken = false;        // some branch of this #if was already compiled
        bool seenElse = false;
        Location where;
    };
    struct OpenFile {
        std::unique_ptr<Lexer> lexer;
        std::filesystem::path dir;
        std::string display;
        bool headerOnly = false; // a C header: only its directives count
        std::vector<Conditional> conditionals;
        std::vector<Token> resume; // tokens of the includer already read ahead when it came in
    };

    void pushFile(const FoundFile &file, bool headerOnly, const Location &where);
    void pullLine();
    bool active() const;
    void directive(std::vector<Token> &line);
    void doDefine(const std::vector<Token> &line);
    void doInclude(const std::vector<Token> &line);
    bool evaluateCondition(const std::vector<Token> &line);
    std::size_t hasInclude(const std::vector<Token> &line, std::size_t at, std::vector<Token> &out);
    void expand(const std::vector<Token> &tokens, std::set<std::string> &expanding,
                std::vector<Token> &out, const Token *use);
    std::vector<SearchDir> searchDirs(const std::string &fromFile) const;

    std::vector<std::filesystem::path> includeDirs_;
    std::filesystem::path scriptDir_;
    std::string scriptDisplayDir_;
    std::map<std::string, Macro> macros_;
    std::vector<OpenFile> files_;
    std::map<std::string, std::filesystem::path> dirOfFile_; // display name -> folder
    std::deque<Token> pending_;
    std::vector<std::filesystem::path> dependencies_;
    std::set<std::filesystem::path> dependencySet_;
    std::vector<std::string> warnings_;
    Location lastWhere_;
};

} // namespace os2rc
