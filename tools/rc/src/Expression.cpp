#include "Expression.hpp"

#include <limits>
#include <optional>
#include <string>

namespace os2rc {

VectorTokenSource::VectorTokenSource(std::vector<Token> tokens, Location end)
    : tokens_(std::move(tokens)) {
    end_.kind = TokenKind::End;
    end_.where = std::move(end);
    end_.atLineStart = true;
    end_.spaceBefore = true;
}

const Token &VectorTokenSource::peek(std::size_t ahead) {
    return pos_ + ahead < tokens_.size() ? tokens_[pos_ + ahead] : end_;
}

Token VectorTokenSource::next() {
    return pos_ < tokens_.size() ? tokens_[pos_++] : end_;
}

bool startsExpression(const Token &token) {
    switch (token.kind) {
    case TokenKind::Number:
    case TokenKind::Char:
    case TokenKind::Identifier:
        return true;
    case TokenKind::Punct:
        return token.text == "(" || token.text == "-" || token.text == "+" || token.text == "~" ||
               token.text == "!";
    default:
        return false;
    }
}

namespace {

class Evaluator {
  public:
    Evaluator(TokenSource &source, ExpressionMode mode) : source_(source), mode_(mode) {}

    Value conditional() {
        Value condition = binary(0);
        if (!source_.peek().isPunct("?")) {
            return condition;
        }
        source_.next();
        bool takeTrue = condition.value != 0;
        Value whenTrue = guarded(!takeTrue, [this] { return conditional(); });
        expect(":");
        Value whenFalse = guarded(takeTrue, [this] { return conditional(); });
        Value result = condition.value != 0 ? whenTrue : whenFalse;
        result.isLong = condition.isLong || whenTrue.isLong || whenFalse.isLong;
        return result;
    }

  private:
    template <typename F> Value guarded(bool unevaluated, F parse) {
        if (unevaluated) {
            ++unevaluated_;
        }
        Value v = parse();
        if (unevaluated) {
            --unevaluated_;
        }
        return v;
    }

    // Binding strength of a binary operator, 0 when the token is none.
    static int precedence(const Token &token) {
        if (token.kind != TokenKind::Punct) {
            return 0;
        }
        static const std::pair<const char *, int> kOps[] = {
            {"||", 1}, {"&&", 2}, {"|", 3}, {"^", 4},  {"&", 5},  {"==", 6},
            {"!=", 6}, {"<", 7},  {">", 7}, {"<=", 7}, {">=", 7}, {"<<", 8},
            {">>", 8}, {"+", 9},  {"-", 9}, {"*", 10}, {"/", 10}, {"%", 10}};
        for (const auto &[op, level] : kOps) {
            if (token.text == op) {
                return level;
            }
        }
        return 0;
    }

    Value binary(int minLevel) {
        Value left = unary();
        for (;;) {
            const Token &op = source_.peek();
            int level = precedence(op);
            if (level == 0 || level <= minLevel) {
                return left;
            }
            Token opToken = source_.next();
            // As in C, the right side of && and || is not evaluated once the left decides.
            bool decided = (opToken.text == "&&" && left.value == 0) ||
                           (opToken.text == "||" && left.value != 0);
            Value right = guarded(decided, [this, level] { return binary(level); });
            left = apply(opToken, left, right);
        }
    }

    Value apply(const Token &op, Value a, Value b) {
        Value r;
        r.isLong = a.isLong || b.isLong;
        std::int64_t x = a.value;
        std::int64_t y = b.value;
        const std::string &o = op.text;
        bool overflow = false;
        if (o == "+") {
            overflow = __builtin_add_overflow(x, y, &r.value);
        } else if (o == "-") {
            overflow = __builtin_sub_overflow(x, y, &r.value);
        } else if (o == "*") {
            overflow = __builtin_mul_overflow(x, y, &r.value);
        } else if (o == "/" || o == "%") {
            if (y == 0) {
                if (unevaluated_ > 0) {
                    return r;
                }
                throw CompileError(op.where, "division by zero in expression");
            }
            if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
                overflow = true;
            } else {
                r.value = o == "/" ? x / y : x % y;
            }
        } else if (o == "<<" || o == ">>") {
            if (y < 0 || y > 32) {
                if (unevaluated_ > 0) {
                    return r;
                }
                throw CompileError(op.where, "shift count " + std::to_string(y) +
                                                 " is out of range (0 to 32)");
            }
            if (o == "<<") {
                overflow = __builtin_mul_overflow(x, std::int64_t{1} << y, &r.value);
            } else {
                r.value = x >> y;
            }
        } else if (o == "&") {
            r.value = x & y;
        } else if (o == "|") {
            r.value = x | y;
        } else if (o == "^") {
            r.value = x ^ y;
        } else if (o == "&&") {
            r.value = (x != 0 && y != 0) ? 1 : 0;
        } else if (o == "||") {
            r.value = (x != 0 || y != 0) ? 1 : 0;
        } else if (o == "==") {
            r.value = x == y;
        } else if (o == "!=") {
            r.value = x != y;
        } else if (o == "<") {
            r.value = x < y;
        } else if (o == ">") {
            r.value = x > y;
        } else if (o == "<=") {
            r.value = x <= y;
        } else if (o == ">=") {
            r.value = x >= y;
        }
        if (overflow) {
            if (unevaluated_ > 0) {
                return Value{0, r.isLong};
            }
            throw CompileError(op.where, "integer overflow in expression");
        }
        return r;
    }

    Value unary() {
        const Token &front = source_.peek();
        if (front.kind == TokenKind::Punct &&
            (front.text == "-" || front.text == "+" || front.text == "~" || front.text == "!")) {
            Token op = source_.next();
            Value v = unary();
            if (op.text == "-") {
                if (v.value == std::numeric_limits<std::int64_t>::min()) {
                    throw CompileError(op.where, "integer overflow in expression");
                }
                v.value = -v.value;
            } else if (op.text == "~") {
                // Complement within 32 bits, as the values end up in ULONG or USHORT fields.
                v.value = static_cast<std::int64_t>(~static_cast<std::uint32_t>(v.value));
            } else if (op.text == "!") {
                v.value = v.value == 0 ? 1 : 0;
            }
            return v;
        }
        return primary();
    }

    Value primary() {
        Token token = source_.next();
        switch (token.kind) {
        case TokenKind::Number:
        case TokenKind::Char:
            return Value{static_cast<std::int64_t>(token.number), token.isLong};
        case TokenKind::Identifier:
            if (mode_ == ExpressionMode::Conditional) {
                return Value{};
            }
            throw CompileError(token.where, "undefined symbol '" + token.text + "'");
        case TokenKind::Invalid:
            throw CompileError(token.where, token.problem);
        case TokenKind::Punct:
            if (token.text == "(") {
                if (auto width = castWidth()) {
                    Value v = unary();
                    return narrow(v, *width);
                }
                Value inner = conditional();
                expect(")");
                return inner;
            }
            break;
        default:
            break;
        }
        throw CompileError(token.where, "expected a number, found " + describeToken(token));
    }

    struct CastWidth {
        int bits;
        bool isSigned;
    };

    // A C cast such as (USHORT) or (HWND), which headers shared with C put into their #defines.
    // In resource statements a name in parentheses can be nothing else, as it is no macro; in #if
    // lines C has no casts. Consumes the type and its ')' and returns its width.
    std::optional<CastWidth> castWidth() {
        if (mode_ != ExpressionMode::Statement || source_.peek().kind != TokenKind::Identifier) {
            return std::nullopt;
        }
        std::size_t n = 0;
        std::string type;
        bool pointer = false;
        for (;; ++n) {
            const Token &t = source_.peek(n);
            if (t.kind == TokenKind::Identifier && !pointer) {
                type += (type.empty() ? "" : " ") + t.text;
            } else if (t.isPunct("*")) {
                pointer = true;
            } else {
                break;
            }
        }
        if (!source_.peek(n).isPunct(")") || !startsExpression(source_.peek(n + 1))) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i <= n; ++i) {
            source_.next();
        }
        static const std::pair<const char *, CastWidth> kTypes[] = {
            {"BYTE", {8, false}},          {"UCHAR", {8, false}},
            {"unsigned char", {8, false}}, {"CHAR", {8, true}},
            {"char", {8, true}},           {"signed char", {8, true}},
            {"USHORT", {16, false}},       {"unsigned short", {16, false}},
            {"SHORT", {16, true}},         {"short", {16, true}},
            {"LONG", {32, true}},          {"long", {32, true}},
            {"int", {32, true}},           {"INT", {32, true}},
        };
        if (!pointer) {
            for (const auto &[name, width] : kTypes) {
                if (type == name) {
                    return width;
                }
            }
        }
        return CastWidth{32, false}; // ULONG, handles, pointers: 32 bits on OS/2
    }

    static Value narrow(Value v, CastWidth width) {
        std::uint64_t mask = (std::uint64_t{1} << width.bits) - 1;
        std::uint64_t bits = static_cast<std::uint64_t>(v.value) & mask;
        if (width.isSigned && (bits >> (width.bits - 1)) != 0) {
            v.value = static_cast<std::int64_t>(bits) - static_cast<std::int64_t>(mask) - 1;
        } else {
            v.value = static_cast<std::int64_t>(bits);
        }
        return v;
    }

    void expect(const char *punct) {
        Token token = source_.next();
        if (!token.isPunct(punct)) {
            if (token.kind == TokenKind::Invalid) {
                throw CompileError(token.where, token.problem);
            }
            throw CompileError(token.where, std::string("expected '") + punct +
                                                "' in expression, found " + describeToken(token));
        }
    }

    TokenSource &source_;
    ExpressionMode mode_;
    int unevaluated_ = 0;
};

} // namespace

Value parseExpression(TokenSource &source, ExpressionMode mode) {
    return Evaluator(source, mode).conditional();
}

} // namespace os2rc
