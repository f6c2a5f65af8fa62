#include "Lexer.hpp"

#include <cctype>

namespace os2rc {

namespace {

bool isIdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr std::uint64_t kMaxLiteral = 0xFFFFFFFFu;

} // namespace

std::string describeToken(const Token &token) {
    switch (token.kind) {
    case TokenKind::End:
        return "end of file";
    case TokenKind::String:
        return "string " + token.spelling;
    default:
        return "'" + token.spelling + "'";
    }
}

Lexer::Lexer(const std::string &source, std::string fileName) : fileName_(std::move(fileName)) {
    text_.reserve(source.size());
    lines_.reserve(source.size() + 1);
    int line = 1;
    for (std::size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (c == '\x1a') {
            break;
        }
        if (c == '\r' && i + 1 < source.size() && source[i + 1] == '\n') {
            continue;
        }
        if (c == '\\') {
            std::size_t j = i + 1;
            if (j < source.size() && source[j] == '\r' && j + 1 < source.size() &&
                source[j + 1] == '\n') {
                ++j;
            }
            if (j < source.size() && source[j] == '\n') {
                i = j;
                ++line;
                continue;
            }
        }
        text_ += c;
        lines_.push_back(line);
        if (c == '\n') {
            ++line;
        }
    }
    lines_.push_back(line);
}

int Lexer::lineAt(std::size_t pos) const {
    return lines_[pos < lines_.size() ? pos : lines_.size() - 1];
}

const Token &Lexer::peek() {
    if (!peeked_) {
        peeked_ = scan();
    }
    return *peeked_;
}

Token Lexer::next() {
    if (peeked_) {
        Token token = std::move(*peeked_);
        peeked_.reset();
        return token;
    }
    return scan();
}

bool Lexer::skipSpace() {
    bool newline = false;
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c == '\n') {
            newline = true;
            ++pos_;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            ++pos_;
        } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
            std::size_t end = text_.find("*/", pos_ + 2);
            if (end == std::string::npos) {
                throw CompileError({fileName_, lineAt(pos_)}, "unterminated comment");
            }
            pos_ = end + 2;
        } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
            while (pos_ < text_.size() && text_[pos_] != '\n') {
                ++pos_;
            }
        } else {
            break;
        }
    }
    return newline;
}

Token Lexer::scan() {
    std::size_t before = pos_;
    bool newline = skipSpace();
    Token token;
    token.atLineStart = newline || first_;
    token.spaceBefore = newline || first_ || pos_ != before;
    first_ = false;
    token.where = {fileName_, lineAt(pos_)};
    if (pos_ >= text_.size()) {
        // The end belongs to the last line, not to the empty one after its line break.
        token.where.line = text_.empty() ? 1 : lineAt(text_.size() - 1);
        token.kind = TokenKind::End;
        token.atLineStart = true;
        token.spaceBefore = true;
        return token;
    }
    char c = text_[pos_];
    if (isIdentStart(c)) {
        std::size_t start = pos_;
        while (pos_ < text_.size() && isIdentChar(text_[pos_])) {
            ++pos_;
        }
        token.kind = TokenKind::Identifier;
        token.spelling = text_.substr(start, pos_ - start);
        token.text = token.spelling;
        return token;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
        return scanNumber(std::move(token));
    }
    if (c == '"' || c == '\'') {
        return scanQuoted(std::move(token), c);
    }
    static const char *const kPairs[] = {"<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "##"};
    for (const char *pair : kPairs) {
        if (text_.compare(pos_, 2, pair) == 0) {
            token.kind = TokenKind::Punct;
            token.spelling = pair;
            token.text = pair;
            pos_ += 2;
            return token;
        }
    }
    token.kind = TokenKind::Punct;
    token.spelling = std::string(1, c);
    token.text = token.spelling;
    ++pos_;
    return token;
}

Token Lexer::scanNumber(Token token) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && isIdentChar(text_[pos_])) {
        ++pos_;
    }
    token.spelling = text_.substr(start, pos_ - start);
    const std::string &s = token.spelling;
    std::size_t i = 0;
    unsigned base = 10;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        i = 1;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    bool tooLarge = false;
    for (; i < s.size(); ++i) {
        int d = hexValue(s[i]);
        if (d < 0 || static_cast<unsigned>(d) >= base) {
            break;
        }
        value = value * base + static_cast<unsigned>(d);
        if (value > kMaxLiteral) {
            tooLarge = true;
            value = kMaxLiteral;
        }
        ++digits;
    }
    bool isLong = false;
    bool isUnsigned = false;
    bool badSuffix = false;
    for (; i < s.size(); ++i) {
        char u = s[i];
        if ((u == 'l' || u == 'L') && !isLong) {
            isLong = true;
        } else if ((u == 'u' || u == 'U') && !isUnsigned) {
            isUnsigned = true;
        } else {
            badSuffix = true;
            break;
        }
    }
    if (badSuffix || (base == 16 && digits == 0)) {
        token.kind = TokenKind::Invalid;
        token.problem = "invalid number '" + s + "'";
        return token;
    }
    if (tooLarge) {
        token.kind = TokenKind::Invalid;
        token.problem = "number '" + s + "' is too large (at most 0xFFFFFFFF)";
        return token;
    }
    token.kind = TokenKind::Number;
    token.number = value;
    token.isLong = isLong;
    token.text = s;
    return token;
}

Token Lexer::scanQuoted(Token token, char quote) {
    std::size_t start = pos_;
    ++pos_;
    std::string bytes;
    std::string problem;
    bool closed = false;
    while (pos_ < text_.size() && text_[pos_] != '\n') {
        char c = text_[pos_];
        if (c == quote) {
            // Inside a string, a doubled quote stands for one quote character.
            if (quote == '"' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
                bytes += '"';
                pos_ += 2;
                continue;
            }
            ++pos_;
            closed = true;
            break;
        }
        if (c != '\\') {
            bytes += c;
            ++pos_;
            continue;
        }
        ++pos_;
        if (pos_ >= text_.size() || text_[pos_] == '\n') {
            break;
        }
        char e = text_[pos_++];
        switch (e) {
        case 'n':
            bytes += '\n';
            break;
        case 't':
            bytes += '\t';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 'a':
            bytes += '\a';
            break;
        case 'b':
            bytes += '\b';
            break;
        case 'f':
            bytes += '\f';
            break;
        case 'v':
            bytes += '\v';
            break;
        case '\\':
            bytes += '\\';
            break;
        case '"':
            bytes += '"';
            break;
        case '\'':
            bytes += '\'';
            break;
        case '?':
            bytes += '?';
            break;
        case 'x':
        case 'X': {
            unsigned value = 0;
            int digits = 0;
            while (pos_ < text_.size() && hexValue(text_[pos_]) >= 0) {
                value = value * 16 + static_cast<unsigned>(hexValue(text_[pos_++]));
                if (++digits > 2 && problem.empty()) {
                    problem = "hexadecimal escape is out of range (at most \\xFF)";
                }
            }
            if (digits == 0 && problem.empty()) {
                problem = "\\x escape without hexadecimal digits";
            }
            bytes += static_cast<char>(value & 0xFF);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                unsigned value = static_cast<unsigned>(e - '0');
                for (int k = 0;
                     k < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7';
                     ++k) {
                    value = value * 8 + static_cast<unsigned>(text_[pos_++] - '0');
                }
                if (value > 0xFF && problem.empty()) {
                    problem = "octal escape is out of range (at most \\377)";
                }
                bytes += static_cast<char>(value & 0xFF);
            } else {
                // An unknown escape keeps its backslash, so paths such as "C:\OS2" survive.
                bytes += '\\';
                bytes += e;
            }
        }
    }
    token.spelling = text_.substr(start, pos_ - start);
    if (!closed) {
        token.kind = TokenKind::Invalid;
        token.problem = quote == '"' ? "unterminated string" : "unterminated character constant";
        return token;
    }
    if (!problem.empty()) {
        token.kind = TokenKind::Invalid;
        token.problem = problem;
        return token;
    }
    if (quote == '\'') {
        if (bytes.size() != 1) {
            token.kind = TokenKind::Invalid;
            token.problem = "a character constant must hold exactly one character";
            return token;
        }
        token.kind = TokenKind::Char;
        token.number = static_cast<unsigned char>(bytes[0]);
        token.text = bytes;
        return token;
    }
    token.kind = TokenKind::String;
    token.text = std::move(bytes);
    return token;
}

} // namespace os2rc
