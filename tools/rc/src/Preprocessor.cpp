#include "Preprocessor.hpp"

#include <algorithm>
#include <cctype>

namespace os2rc {

namespace fs = std::filesystem;

namespace {

// Deep enough for any real header tree, shallow enough to stop a file that includes itself.
constexpr std::size_t kMaxIncludeDepth = 32;

bool isHeaderName(const fs::path &path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".h" || ext == ".hpp" || ext == ".hh" || ext == ".hxx" || ext == ".c" ||
           ext == ".cpp";
}

bool isIdentifier(const std::string &name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

std::string joinSpelling(const std::vector<Token> &line, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to && i < line.size(); ++i) {
        if (i != from && line[i].spaceBefore) {
            text += ' ';
        }
        text += line[i].spelling;
    }
    return text;
}

Token numberToken(std::int64_t value, const Location &where) {
    Token token;
    token.kind = TokenKind::Number;
    token.number = static_cast<std::uint64_t>(value);
    token.spelling = std::to_string(value);
    token.text = token.spelling;
    token.where = where;
    token.spaceBefore = true;
    return token;
}

bool sameSpelling(const std::vector<Token> &a, const std::vector<Token> &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const Token &x, const Token &y) { return x.spelling == y.spelling; });
}

std::string displayDirOf(const std::string &display) {
    return fs::path(display).parent_path().string();
}

} // namespace

Preprocessor::Preprocessor(std::vector<fs::path> includeDirs)
    : includeDirs_(std::move(includeDirs)) {
    // Headers shared with C code hide their C parts behind this, as for OS/2's own compiler.
    Macro invoked;
    invoked.body.push_back(numberToken(1, {"<built-in>", 0}));
    invoked.where = {"<built-in>", 0};
    macros_["RC_INVOKED"] = std::move(invoked);
}

void Preprocessor::defineFromCommandLine(const std::string &name, const std::string &value) {
    Location where{"", 0};
    if (!isIdentifier(name)) {
        throw CompileError(where, "invalid macro name '" + name + "' in -D");
    }
    Macro macro;
    macro.where = where;
    Lexer lexer(value, "");
    for (Token token = lexer.next(); token.kind != TokenKind::End; token = lexer.next()) {
        token.atLineStart = false;
        macro.body.push_back(std::move(token));
    }
    macros_[name] = std::move(macro);
}

void Preprocessor::openScript(const fs::path &path) {
    scriptDir_ = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    scriptDisplayDir_ = path.parent_path().string();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw CompileError({path.string(), 0}, fs::exists(path, ec) ? "is not a regular file"
                                                                    : "no such resource script");
    }
    pushFile({path, path.string()}, false, {path.string(), 0});
}

void Preprocessor::includeScript(std::string_view name, const Location &where) {
    auto found = findNamedFile(name, where);
    if (!found) {
        throw CompileError(where, "cannot find resource script '" + std::string(name) + "'");
    }
    std::vector<Token> resume;
    for (Token &token : pending_) {
        if (token.kind != TokenKind::End) {
            resume.push_back(std::move(token));
        }
    }
    pending_.clear();
    pushFile(*found, false, where);
    files_.back().resume = std::move(resume);
}

void Preprocessor::pushFile(const FoundFile &file, bool headerOnly, const Location &where) {
    if (files_.size() >= kMaxIncludeDepth) {
        throw CompileError(where, "includes nested more than " + std::to_string(kMaxIncludeDepth) +
                                      " deep (does '" + file.display + "' include itself?)");
    }
    std::string content = readWholeFile(file.path, file.display, where);
    addDependency(file.path);
    fs::path dir = file.path.parent_path().empty() ? fs::path(".") : file.path.parent_path();
    dirOfFile_[file.display] = dir;
    OpenFile open;
    open.lexer = std::make_unique<Lexer>(content, file.display);
    open.dir = dir;
    open.display = file.display;
    open.headerOnly = headerOnly;
    files_.push_back(std::move(open));
}

void Preprocessor::addDependency(const fs::path &path) {
    fs::path absolute = fs::absolute(path).lexically_normal();
    if (dependencySet_.insert(absolute).second) {
        dependencies_.push_back(absolute);
    }
}

std::vector<SearchDir> Preprocessor::searchDirs(const std::string &fromFile) const {
    std::vector<SearchDir> dirs;
    auto it = dirOfFile_.find(fromFile);
    if (it != dirOfFile_.end()) {
        dirs.push_back({it->second, displayDirOf(fromFile)});
    }
    dirs.push_back({scriptDir_, scriptDisplayDir_});
    for (const fs::path &dir : includeDirs_) {
        dirs.push_back({dir, dir.string()});
    }
    return dirs;
}

std::optional<FoundFile> Preprocessor::findNamedFile(std::string_view name, const Location &where) {
    return findFile(name, searchDirs(where.file), where);
}

const Token &Preprocessor::peek(std::size_t ahead) {
    while (pending_.size() <= ahead) {
        if (!pending_.empty() && pending_.back().kind == TokenKind::End) {
            return pending_.back();
        }
        pullLine();
    }
    return pending_[ahead];
}

Token Preprocessor::next() {
    const Token &front = peek();
    if (front.kind == TokenKind::End) {
        return front;
    }
    Token token = std::move(pending_.front());
    pending_.pop_front();
    lastWhere_ = token.where;
    return token;
}

const Token *Preprocessor::peekSameLine() {
    if (pending_.empty() || pending_.front().atLineStart ||
        pending_.front().kind == TokenKind::End) {
        return nullptr;
    }
    return &pending_.front();
}

bool Preprocessor::active() const {
    return files_.empty() || files_.back().conditionals.empty() ||
           files_.back().conditionals.back().active;
}

void Preprocessor::pullLine() {
    for (;;) {
        if (files_.empty()) {
            Token end;
            end.kind = TokenKind::End;
            end.where = lastWhere_;
            end.atLineStart = true;
            end.spaceBefore = true;
            pending_.push_back(std::move(end));
            return;
        }
        OpenFile &file = files_.back();
        Token first = file.lexer->next();
        if (first.kind == TokenKind::End) {
            if (!file.conditionals.empty()) {
                throw CompileError(file.conditionals.back().where,
                                   "conditional directive without #endif");
            }
            lastWhere_ = first.where;
            std::vector<Token> resume = std::move(file.resume);
            files_.pop_back();
            if (!resume.empty()) {
                for (Token &token : resume) {
                    pending_.push_back(std::move(token));
                }
                return;
            }
            continue;
        }
        std::vector<Token> line{first};
        while (!file.lexer->peek().atLineStart) {
            line.push_back(file.lexer->next());
        }
        if (first.isPunct("#")) {
            directive(line);
            continue;
        }
        if (!active() || file.headerOnly) {
            continue;
        }
        std::vector<Token> out;
        std::set<std::string> expanding;
        expand(line, expanding, out, nullptr);
        if (out.empty()) {
            continue;
        }
        out.front().atLineStart = true;
        out.front().spaceBefore = true;
        for (Token &token : out) {
            pending_.push_back(std::move(token));
        }
        return;
    }
}

void Preprocessor::directive(std::vector<Token> &line) {
    if (line.size() == 1) {
        return; // the null directive
    }
    const Token &name = line[1];
    const std::string keyword = name.kind == TokenKind::Identifier ? name.text : std::string();
    OpenFile &file = files_.back();
    std::vector<Conditional> &conditionals = file.conditionals;

    if (keyword == "if" || keyword == "ifdef" || keyword == "ifndef") {
        Conditional c;
        c.where = line[0].where;
        c.parentActive = active();
        if (!c.parentActive) {
            c.taken = true; // no branch of a skipped #if is ever compiled
        } else {
            bool value = false;
            if (keyword == "if") {
                value = evaluateCondition(line);
            } else {
                if (line.size() < 3 || line[2].kind != TokenKind::Identifier) {
                    throw CompileError(line[0].where, "#" + keyword + " requires a macro name");
                }
                value = isDefined(line[2].text) == (keyword == "ifdef");
            }
            c.active = value;
            c.taken = value;
        }
        conditionals.push_back(c);
        return;
    }
    if (keyword == "elif" || keyword == "else" || keyword == "endif") {
        if (conditionals.empty()) {
            throw CompileError(line[0].where, "#" + keyword + " without #if");
        }
        Conditional &c = conditionals.back();
        if (keyword == "endif") {
            conditionals.pop_back();
            return;
        }
        if (c.seenElse) {
            throw CompileError(line[0].where, "#" + keyword + " after #else")
                .note(c.where, "the conditional starts here");
        }
        if (keyword == "elif") {
            c.active = c.parentActive && !c.taken && evaluateCondition(line);
        } else {
            c.active = c.parentActive && !c.taken;
            c.seenElse = true;
        }
        c.taken = c.taken || c.active;
        return;
    }
    if (!active()) {
        return;
    }
    if (keyword == "define") {
        doDefine(line);
    } else if (keyword == "undef") {
        if (line.size() < 3 || line[2].kind != TokenKind::Identifier) {
            throw CompileError(line[0].where, "#undef requires a macro name");
        }
        macros_.erase(line[2].text);
    } else if (keyword == "include") {
        doInclude(line);
    } else if (keyword == "error") {
        std::string text = joinSpelling(line, 2, line.size());
        throw CompileError(line[0].where, "#error" + (text.empty() ? "" : " " + text));
    } else if (keyword == "warning") {
        warnings_.push_back(formatLocation(line[0].where) +
                            ": warning: " + joinSpelling(line, 2, line.size()));
    } else if (keyword == "pragma" || keyword == "line" || keyword == "ident") {
        // Nothing in them concerns resources.
    } else if (!file.headerOnly) {
        throw CompileError(name.where, "unknown preprocessing directive '#" + name.spelling + "'");
    }
}

void Preprocessor::doDefine(const std::vector<Token> &line) {
    if (line.size() < 3 || line[2].kind != TokenKind::Identifier) {
        throw CompileError(line[0].where, "#define requires a macro name");
    }
    const std::string &name = line[2].text;
    if (name == "defined") {
        throw CompileError(line[2].where, "'defined' cannot be defined as a macro");
    }
    Macro macro;
    macro.where = line[2].where;
    std::size_t bodyStart = 3;
    if (line.size() > 3 && line[3].isPunct("(") && !line[3].spaceBefore) {
        std::size_t close = 4;
        while (close < line.size() && !line[close].isPunct(")")) {
            ++close;
        }
        if (close == line.size()) {
            throw CompileError(line[3].where,
                               "missing ')' in the parameter list of macro '" + name + "'");
        }
        macro.functionLike = true;
        macro.parameters = joinSpelling(line, 3, close + 1);
        bodyStart = close + 1;
    }
    for (std::size_t i = bodyStart; i < line.size(); ++i) {
        Token token = line[i];
        token.atLineStart = false;
        macro.body.push_back(std::move(token));
    }
    auto existing = macros_.find(name);
    if (existing != macros_.end() && (existing->second.functionLike != macro.functionLike ||
                                      existing->second.parameters != macro.parameters ||
                                      !sameSpelling(existing->second.body, macro.body))) {
        throw CompileError(line[2].where, "macro '" + name + "' redefined with a different value")
            .note(existing->second.where, "the previous definition is here");
    }
    macros_[name] = std::move(macro);
}

void Preprocessor::doInclude(const std::vector<Token> &line) {
    const Location &where = line[0].where;
    std::vector<Token> rest(line.begin() + 2, line.end());
    if (!rest.empty() && rest[0].kind != TokenKind::String && !rest[0].isPunct("<")) {
        std::vector<Token> expanded;
        std::set<std::string> expanding;
        expand(rest, expanding, expanded, nullptr);
        rest = std::move(expanded);
    }
    std::string name;
    bool angled = false;
    if (!rest.empty() && rest[0].kind == TokenKind::String) {
        name = rest[0].spelling.substr(1, rest[0].spelling.size() - 2);
    } else if (!rest.empty() && rest[0].isPunct("<")) {
        auto close =
            std::find_if(rest.begin(), rest.end(), [](const Token &t) { return t.isPunct(">"); });
        if (close == rest.end()) {
            throw CompileError(where, "missing '>' after the #include file name");
        }
        name = joinSpelling(rest, 1, static_cast<std::size_t>(close - rest.begin()));
        angled = true;
    } else {
        throw CompileError(where, "#include expects \"FILE\" or <FILE>");
    }
    if (name.empty()) {
        throw CompileError(where, "empty file name in #include");
    }
    std::vector<SearchDir> dirs = searchDirs(where.file);
    if (angled) {
        dirs.erase(dirs.begin()); // <FILE> is not looked for beside the including file
    }
    auto found = findFile(name, dirs, where);
    if (!found && angled && files_.back().headerOnly) {
        // A C header's <stddef.h> and the like belong to the C compiler; like the rest of the
        // header's C, they hold nothing for resources.
        return;
    }
    if (!found) {
        throw CompileError(where, "cannot find include file '" + name + "'");
    }
    pushFile(*found, isHeaderName(found->path), where);
}

bool Preprocessor::evaluateCondition(const std::vector<Token> &line) {
    const Location &where = line[0].where;
    std::vector<Token> tokens;
    for (std::size_t i = 2; i < line.size(); ++i) {
        const Token &token = line[i];
        if (token.kind == TokenKind::Identifier && token.text == "__has_include") {
            i = hasInclude(line, i, tokens);
            continue;
        }
        if (token.kind != TokenKind::Identifier || token.text != "defined") {
            tokens.push_back(token);
            continue;
        }
        bool parenthesised = i + 1 < line.size() && line[i + 1].isPunct("(");
        std::size_t nameAt = parenthesised ? i + 2 : i + 1;
        if (nameAt >= line.size() || line[nameAt].kind != TokenKind::Identifier ||
            (parenthesised && (nameAt + 1 >= line.size() || !line[nameAt + 1].isPunct(")")))) {
            throw CompileError(token.where, "'defined' requires a macro name");
        }
        tokens.push_back(numberToken(isDefined(line[nameAt].text) ? 1 : 0, token.where));
        i = parenthesised ? nameAt + 1 : nameAt;
    }
    if (tokens.empty()) {
        throw CompileError(where, "#if without an expression");
    }
    std::vector<Token> expanded;
    std::set<std::string> expanding;
    expand(tokens, expanding, expanded, nullptr);
    VectorTokenSource source(std::move(expanded), where);
    Value value = parseExpression(source, ExpressionMode::Conditional);
    const Token &after = source.peek();
    if (after.kind != TokenKind::End) {
        throw CompileError(after.where, "unexpected '" + after.spelling + "' in #if expression");
    }
    return value.value != 0;
}

// __has_include("FILE") or __has_include(<FILE>): 1 when #include would find the file.
std::size_t Preprocessor::hasInclude(const std::vector<Token> &line, std::size_t at,
                                     std::vector<Token> &out) {
    const Token &keyword = line[at];
    std::size_t i = at + 1;
    if (i >= line.size() || !line[i].isPunct("(")) {
        throw CompileError(keyword.where, "__has_include requires a file name in parentheses");
    }
    ++i;
    std::string name;
    bool angled = false;
    if (i < line.size() && line[i].kind == TokenKind::String) {
        name = line[i].spelling.substr(1, line[i].spelling.size() - 2);
        ++i;
    } else if (i < line.size() && line[i].isPunct("<")) {
        std::size_t close = i + 1;
        while (close < line.size() && !line[close].isPunct(">")) {
            ++close;
        }
        name = joinSpelling(line, i + 1, close);
        angled = true;
        i = close + 1;
    }
    if (name.empty() || i >= line.size() || !line[i].isPunct(")")) {
        throw CompileError(keyword.where, "__has_include requires a file name in parentheses");
    }
    std::vector<SearchDir> dirs = searchDirs(keyword.where.file);
    if (angled) {
        dirs.erase(dirs.begin());
    }
    out.push_back(numberToken(findFile(name, dirs, keyword.where) ? 1 : 0, keyword.where));
    return i;
}

void Preprocessor::expand(const std::vector<Token> &tokens, std::set<std::string> &expanding,
                          std::vector<Token> &out, const Token *use) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token &token = tokens[i];
        auto macro = token.kind == TokenKind::Identifier && !expanding.count(token.text)
                         ? macros_.find(token.text)
                         : macros_.end();
        if (macro == macros_.end()) {
            out.push_back(token);
            continue;
        }
        if (macro->second.functionLike) {
            // As in C, the name of a function-like macro alone is no use of it.
            if (i + 1 < tokens.size() && tokens[i + 1].isPunct("(")) {
                throw CompileError(token.where, "function-like macro '" + token.text +
                                                    "' cannot be used in a resource script");
            }
            out.push_back(token);
            continue;
        }
        const Token *outer = use ? use : &token;
        std::vector<Token> replacement;
        expanding.insert(token.text);
        expand(macro->second.body, expanding, replacement, outer);
        expanding.erase(token.text);
        for (Token &produced : replacement) {
            produced.where = outer->where;
        }
        if (!replacement.empty()) {
            replacement.front().spaceBefore = token.spaceBefore;
            replacement.front().atLineStart = token.atLineStart;
        }
        for (Token &produced : replacement) {
            out.push_back(std::move(produced));
        }
    }
}

} // namespace os2rc
