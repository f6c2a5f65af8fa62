// Splits one source file into C-style tokens, the way the resource language and C headers share.
#pragma once

#include "Diagnostics.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace os2rc {

enum class TokenKind {
    End,        // end of the input
    Identifier, // a name or keyword
    Number,     // an integer literal
    String,     // a "quoted" string
    Char,       // a 'c' character literal
    Punct,      // an operator or any other single character
    Invalid,    // text that is no valid token; `problem` says why
};

struct Token {
    TokenKind kind = TokenKind::End;
    std::string spelling;     // the source text of the token, exactly as written
    std::string text;         // identifier name, punctuator, or the decoded bytes of a string
    std::uint64_t number = 0; // value of a Number or Char
    bool isLong = false;      // a Number with an L suffix
    bool atLineStart = false; // first token of a logical line
    bool spaceBefore = false; // white space, a comment or a line break precedes it
    Location where;
    std::string problem; // for Invalid tokens

    bool is(TokenKind k, std::string_view t) const { return kind == k && text == t; }
    bool isPunct(std::string_view t) const { return is(TokenKind::Punct, t); }
};

// How a token is named in messages: 'x', string "x", or end of file.
std::string describeToken(const Token &token);

class Lexer {
  public:
    // Line splices and CR LF line ends are folded first; a DOS end-of-file mark ends the text.
    Lexer(const std::string &source, std::string fileName);

    // Throws CompileError only for an unterminated comment; other bad text becomes Invalid.
    Token next();
    const Token &peek();

  private:
    Token scan();
    bool skipSpace(); // returns whether a line break was crossed
    Token scanNumber(Token token);
    Token scanQuoted(Token token, char quote);
    int lineAt(std::size_t pos) const;

    std::string text_;
    std::vector<int> lines_; // physical line of each character of text_
    std::string fileName_;
    std::size_t pos_ = 0;
    bool first_ = true;
    std::optional<Token> peeked_;
};

} // namespace os2rc
