// Integer expressions of the resource language and of #if lines.
#pragma once

#include "Lexer.hpp"

#include <cstdint>
#include <vector>

namespace os2rc {

// Where an expression reads its tokens from: the script's token stream or one #if line.
class TokenSource {
  public:
    virtual ~TokenSource() = default;
    virtual const Token &peek(std::size_t ahead = 0) = 0;
    virtual Token next() = 0;
};

class VectorTokenSource : public TokenSource {
  public:
    VectorTokenSource(std::vector<Token> tokens, Location end);
    const Token &peek(std::size_t ahead = 0) override;
    Token next() override;

  private:
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    Token end_;
};

struct Value {
    std::int64_t value = 0;
    bool isLong = false; // some literal in it carries an L suffix
};

enum class ExpressionMode {
    Statement,   // a name that is no macro is an error
    Conditional, // #if: a name that is no macro counts as 0
};

// Reads the longest expression at the front of the source; C precedence and operators.
Value parseExpression(TokenSource &source, ExpressionMode mode);

// Whether a token can begin an expression, so callers can tell an omitted value from a bad one.
bool startsExpression(const Token &token);

} // namespace os2rc
