#include "rmf.h"

#include <cctype>

namespace os2::drag {
namespace {

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    void skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }
    bool eat(char c) {
        skip();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool eatCross() {
        skip();
        if (pos_ < text_.size() && (text_[pos_] == 'x' || text_[pos_] == 'X')) {
            ++pos_;
            return true;
        }
        return false;
    }
    // A mechanism or format name: anything up to a delimiter, blanks trimmed.
    std::optional<std::string> name() {
        skip();
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '>' &&
               text_[pos_] != ')' && text_[pos_] != '<' && text_[pos_] != '(')
            ++pos_;
        std::string n(text_.substr(start, pos_ - start));
        while (!n.empty() && std::isspace(static_cast<unsigned char>(n.back())))
            n.pop_back();
        if (n.empty())
            return std::nullopt;
        return n;
    }
    std::optional<std::vector<std::string>> list() {
        if (!eat('('))
            return std::nullopt;
        std::vector<std::string> out;
        do {
            auto n = name();
            if (!n)
                return std::nullopt;
            out.push_back(*n);
        } while (eat(','));
        if (!eat(')'))
            return std::nullopt;
        return out;
    }
    bool atEnd() {
        skip();
        return pos_ >= text_.size();
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

} // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parseRmf(std::string_view rmf) {
    Parser p(rmf);
    std::vector<std::pair<std::string, std::string>> pairs;
    if (p.atEnd())
        return std::nullopt;
    do {
        if (p.eat('<')) {
            auto mech = p.name();
            if (!mech || !p.eat(','))
                return std::nullopt;
            auto fmt = p.name();
            if (!fmt || !p.eat('>'))
                return std::nullopt;
            pairs.emplace_back(*mech, *fmt);
        } else {
            auto mechs = p.list();
            if (!mechs || !p.eatCross())
                return std::nullopt;
            auto fmts = p.list();
            if (!fmts)
                return std::nullopt;
            for (const auto &m : *mechs)
                for (const auto &f : *fmts)
                    pairs.emplace_back(m, f);
        }
    } while (p.eat(','));
    if (!p.atEnd())
        return std::nullopt;
    return pairs;
}

std::vector<std::string> parseTypes(std::string_view types) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= types.size()) {
        size_t end = types.find(',', pos);
        std::string_view item = types.substr(pos, end == std::string_view::npos ? types.npos : end - pos);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())))
            item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())))
            item.remove_suffix(1);
        if (!item.empty())
            out.emplace_back(item);
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return out;
}

} // namespace os2::drag
