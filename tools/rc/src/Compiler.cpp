#include "Compiler.hpp"

#include "Expression.hpp"
#include "Preprocessor.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

namespace os2rc {

namespace {

// Resource files beyond this are surely a mistake, and would make the generated C unwieldy.
constexpr std::size_t kMaxFileResource = 16u * 1024u * 1024u;

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

[[noreturn]] void unexpected(const Token &token, const std::string &expected) {
    if (token.kind == TokenKind::Invalid) {
        throw CompileError(token.where, token.problem);
    }
    throw CompileError(token.where, "expected " + expected + ", found " + describeToken(token));
}

bool isBegin(const Token &t) {
    return t.isPunct("{") || (t.kind == TokenKind::Identifier && upper(t.text) == "BEGIN");
}

bool isEndOfBlock(const Token &t) {
    return t.isPunct("}") || (t.kind == TokenKind::Identifier && upper(t.text) == "END");
}

const std::set<std::string> kMemoryOptions = {"PRELOAD",     "LOADONCALL", "FIXED", "MOVEABLE",
                                              "DISCARDABLE", "SEGALIGN",   "PURE",  "IMPURE"};

// Statements of OS/2's resource language that this compiler does not build (yet).
const std::set<std::string> kUnsupported = {
    "DLGTEMPLATE",  "WINDOWTEMPLATE", "DIALOG",     "WINDOW",   "FONT",      "HELPTABLE",
    "HELPSUBTABLE", "MESSAGETABLE",   "ASSOCTABLE", "KEYTABLE", "VKEYTABLE", "FKAITEM"};

const std::set<std::string> kStatements = {"POINTER",    "ICON",        "BITMAP",     "RESOURCE",
                                           "RCDATA",     "STRINGTABLE", "ACCELTABLE", "CODEPAGE",
                                           "DLGINCLUDE", "RCINCLUDE",   "MENU"};

// The item styles and attributes a menu script may name without including the PM header.
const std::map<std::string, std::uint16_t> kMenuFlags = {
    {"MIS_TEXT", 0x0001},       {"MIS_BITMAP", 0x0002},
    {"MIS_SEPARATOR", 0x0004},  {"MIS_OWNERDRAW", 0x0008},
    {"MIS_SUBMENU", 0x0010},    {"MIS_MULTMENU", 0x0020},
    {"MIS_SYSCOMMAND", 0x0040}, {"MIS_HELP", 0x0080},
    {"MIS_STATIC", 0x0100},     {"MIS_BUTTONSEPARATOR", 0x0200},
    {"MIS_BREAK", 0x0400},      {"MIS_BREAKSEPARATOR", 0x0800},
    {"MIS_GROUP", 0x1000},      {"MIS_SINGLE", 0x2000},
    {"MIA_NODISMISS", 0x0020},  {"MIA_FRAMED", 0x1000},
    {"MIA_CHECKED", 0x2000},    {"MIA_DISABLED", 0x4000},
    {"MIA_HILITED", 0x8000}};
constexpr std::uint16_t kMisText = 0x0001, kMisBitmap = 0x0002, kMisSeparator = 0x0004,
                        kMisOwnerDraw = 0x0008, kMisSubmenu = 0x0010;

struct AcceleratorOption {
    const char *name;
    std::uint16_t flag;
};

constexpr AcceleratorOption kAcceleratorOptions[] = {
    {"CHAR", AF_CHAR},       {"VIRTUALKEY", AF_VIRTUALKEY}, {"SCANCODE", AF_SCANCODE},
    {"SHIFT", AF_SHIFT},     {"CONTROL", AF_CONTROL},       {"ALT", AF_ALT},
    {"LONEKEY", AF_LONEKEY}, {"SYSCOMMAND", AF_SYSCOMMAND}, {"HELP", AF_HELP},
};

enum class FileKind { Icon, Bitmap, Raw };

std::string hexByte(unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", c);
    return buffer;
}

// The checks a loader would make first, so a wrong file is reported here rather than at run time.
void checkImageFile(const std::string &bytes, FileKind kind, const std::string &display,
                    const Location &where) {
    if (kind == FileKind::Raw) {
        return;
    }
    const char *what = kind == FileKind::Icon ? "OS/2 icon or pointer" : "OS/2 bitmap";
    if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0) {
        throw CompileError(where, "'" + display + "' is a Windows icon, not an " + what +
                                      " file; convert it to the OS/2 format first");
    }
    // A bitmap file header is 14 bytes; nothing shorter can hold an image.
    if (bytes.size() < 14) {
        throw CompileError(where, "'" + display + "' is too short to be an " + what + " file (" +
                                      std::to_string(bytes.size()) + " bytes)");
    }
    std::string tag = bytes.substr(0, 2);
    const std::set<std::string> imageTags = kind == FileKind::Icon
                                                ? std::set<std::string>{"CI", "IC", "PT", "CP"}
                                                : std::set<std::string>{"BM"};
    bool ok = imageTags.count(tag) != 0;
    if (tag == "BA") {
        // A bitmap array: its first member's header follows the 14-byte array header.
        ok = bytes.size() >= 16 && imageTags.count(bytes.substr(14, 2)) != 0;
    }
    if (!ok) {
        throw CompileError(where, "'" + display + "' is not an " + what + " file (it begins " +
                                      hexByte(static_cast<unsigned char>(bytes[0])) + " " +
                                      hexByte(static_cast<unsigned char>(bytes[1])) + ")");
    }
}

class ScriptParser {
  public:
    ScriptParser(Preprocessor &pp, ResourceSet &out) : pp_(pp), out_(out) {}

    void run() {
        while (pp_.peek().kind != TokenKind::End) {
            statement();
        }
        bundleStrings();
    }

  private:
    struct StringEntry {
        std::string text;
        std::uint16_t codePage = kDefaultCodePage;
        Location where;
    };

    void statement() {
        Token keyword = pp_.next();
        std::string name = keyword.kind == TokenKind::Identifier ? upper(keyword.text) : "";
        if (!kStatements.count(name) && !kUnsupported.count(name)) {
            // Windows puts the id first ("10 ICON app.ico"); say how OS/2 writes it.
            const Token &following = pp_.peek();
            if (following.kind == TokenKind::Identifier &&
                kStatements.count(upper(following.text))) {
                throw CompileError(keyword.where,
                                   "a resource statement begins with its keyword: write '" +
                                       upper(following.text) + " " + keyword.spelling +
                                       " ...' rather than '" + keyword.spelling + " " +
                                       following.spelling + " ...'");
            }
            if (keyword.kind != TokenKind::Identifier) {
                unexpected(keyword, "a resource statement");
            }
        }
        if (name == "POINTER" || name == "ICON") {
            fileResource(keyword, RT_POINTER, FileKind::Icon);
        } else if (name == "BITMAP") {
            fileResource(keyword, RT_BITMAP, FileKind::Bitmap);
        } else if (name == "RESOURCE") {
            Token at = pp_.peek();
            std::uint16_t type = ranged(at, "resource type", 1, 0xFFFF);
            fileResource(keyword, type, FileKind::Raw);
        } else if (name == "RCDATA") {
            rcData(keyword);
        } else if (name == "STRINGTABLE") {
            stringTable();
        } else if (name == "ACCELTABLE") {
            accelTable(keyword);
        } else if (name == "MENU") {
            menu(keyword);
        } else if (name == "CODEPAGE") {
            codePage_ = codePageValue();
        } else if (name == "DLGINCLUDE") {
            dlgInclude(keyword);
        } else if (name == "RCINCLUDE") {
            auto [file, where] = fileName();
            if (const Token *more = pp_.peekSameLine()) {
                throw CompileError(more->where, "unexpected " + describeToken(*more) +
                                                    " after the RCINCLUDE file name");
            }
            pp_.includeScript(file, where);
        } else if (kUnsupported.count(name)) {
            throw CompileError(keyword.where, "the " + name +
                                                  " statement is not supported by os2rc "
                                                  "(it builds POINTER, ICON, BITMAP, RESOURCE, "
                                                  "RCDATA, STRINGTABLE, ACCELTABLE and MENU)");
        } else {
            throw CompileError(keyword.where, "unknown keyword '" + keyword.text + "'");
        }
    }

    Value expression(const std::string &what) {
        if (!startsExpression(pp_.peek())) {
            unexpected(pp_.peek(), what);
        }
        return parseExpression(pp_, ExpressionMode::Statement);
    }

    std::uint16_t ranged(const Token &at, const std::string &what, std::int64_t low,
                         std::int64_t high) {
        Value v = expression(what == "resource id" ? "a resource id" : "a " + what);
        if (v.value < low || v.value > high) {
            throw CompileError(at.where, what + " " + std::to_string(v.value) +
                                             " is out of range (" + std::to_string(low) + " to " +
                                             std::to_string(high) + ")");
        }
        return static_cast<std::uint16_t>(v.value);
    }

    std::uint16_t resourceId() {
        Token at = pp_.peek();
        return ranged(at, "resource id", 1, 0xFFFF);
    }

    std::uint16_t codePageValue() {
        Token at = pp_.peek();
        return ranged(at, "code page", 1, 0xFFFF);
    }

    // Load and memory options mean nothing in a flat, demand-paged module; they are accepted so
    // that scripts written for OS/2 compile unchanged.
    void memoryOptions() {
        for (;;) {
            const Token &t = pp_.peek();
            if (t.kind != TokenKind::Identifier || !kMemoryOptions.count(upper(t.text))) {
                return;
            }
            const Token &after = pp_.peek(1);
            if (!after.spaceBefore && after.kind != TokenKind::End) {
                return; // "fixed.ico" is a file name, not the FIXED option
            }
            pp_.next();
        }
    }

    // Optional code page number right before BEGIN, as OS/2's compiler allows.
    std::uint16_t tableCodePage() {
        if (pp_.peek().kind == TokenKind::Number && isBegin(pp_.peek(1))) {
            return codePageValue();
        }
        return codePage_;
    }

    Token expectBegin() {
        Token t = pp_.next();
        if (!isBegin(t)) {
            unexpected(t, "BEGIN");
        }
        return t;
    }

    // A block ends at END; reaching the end of the input first is reported at its BEGIN.
    bool atBlockEnd(const Token &begin, const char *statement) {
        const Token &t = pp_.peek();
        if (t.kind == TokenKind::End) {
            throw CompileError(begin.where, std::string(statement) + " block without END");
        }
        if (isEndOfBlock(t)) {
            pp_.next();
            return true;
        }
        return false;
    }

    // A file name: a string, or the characters up to the next white space (icons\app.ico).
    std::pair<std::string, Location> fileName() {
        Token first = pp_.next();
        if (first.kind == TokenKind::String) {
            std::string raw = first.spelling.substr(1, first.spelling.size() - 2);
            if (raw.empty()) {
                throw CompileError(first.where, "empty file name");
            }
            return {raw, first.where};
        }
        if (first.kind == TokenKind::End || first.isPunct(",") || first.isPunct("{") ||
            first.isPunct("}") || isBegin(first)) {
            unexpected(first, "a file name");
        }
        std::string name = first.spelling;
        while (const Token *more = pp_.peekSameLine()) {
            if (more->spaceBefore || more->kind == TokenKind::String) {
                break;
            }
            name += more->spelling;
            pp_.next();
        }
        return {name, first.where};
    }

    void fileResource(const Token &keyword, std::uint16_t type, FileKind kind) {
        std::uint16_t id = resourceId();
        memoryOptions();
        auto [name, where] = fileName();
        auto found = pp_.findNamedFile(name, where);
        if (!found) {
            throw CompileError(where, "cannot find file '" + name + "'");
        }
        pp_.addDependency(found->path);
        std::string bytes = readWholeFile(found->path, found->display, where);
        if (bytes.size() > kMaxFileResource) {
            throw CompileError(where, "'" + found->display + "' is too large for a resource (" +
                                          std::to_string(bytes.size()) + " bytes)");
        }
        checkImageFile(bytes, kind, found->display, where);
        out_.add({type, id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), keyword.where});
    }

    void dlgInclude(const Token &keyword) {
        std::uint16_t id = resourceId();
        auto [name, where] = fileName();
        std::vector<std::uint8_t> data(name.begin(), name.end());
        data.push_back(0);
        out_.add({RT_DLGINCLUDE, id, std::move(data), keyword.where});
    }

    void rcData(const Token &keyword) {
        std::uint16_t id = resourceId();
        memoryOptions();
        Token begin = expectBegin();
        std::vector<std::uint8_t> data;
        while (!atBlockEnd(begin, "RCDATA")) {
            const Token &t = pp_.peek();
            if (t.kind == TokenKind::String) {
                // A string is stored with its terminating NUL; adjacent strings join first.
                while (pp_.peek().kind == TokenKind::String) {
                    Token s = pp_.next();
                    data.insert(data.end(), s.text.begin(), s.text.end());
                }
                data.push_back(0);
            } else if (startsExpression(t)) {
                Token at = t;
                Value v = parseExpression(pp_, ExpressionMode::Statement);
                if (v.isLong) {
                    if (v.value < -0x80000000LL || v.value > 0xFFFFFFFFLL) {
                        throw CompileError(at.where, "value " + std::to_string(v.value) +
                                                         " does not fit in 32 bits");
                    }
                    auto u = static_cast<std::uint32_t>(v.value);
                    for (int shift = 0; shift < 32; shift += 8) {
                        data.push_back(static_cast<std::uint8_t>(u >> shift));
                    }
                } else {
                    if (v.value < -0x8000 || v.value > 0xFFFF) {
                        throw CompileError(at.where, "value " + std::to_string(v.value) +
                                                         " does not fit in a 16-bit word (an L "
                                                         "suffix makes it 32 bits)");
                    }
                    auto u = static_cast<std::uint16_t>(v.value);
                    data.push_back(static_cast<std::uint8_t>(u & 0xFF));
                    data.push_back(static_cast<std::uint8_t>(u >> 8));
                }
            } else {
                unexpected(t, "a number, a string or END");
            }
            if (pp_.peek().isPunct(",")) {
                pp_.next();
            } else if (!isEndOfBlock(pp_.peek()) && pp_.peek().kind != TokenKind::End) {
                unexpected(pp_.peek(), "',' or END");
            }
        }
        out_.add({RT_RCDATA, id, std::move(data), keyword.where});
    }

    void stringTable() {
        memoryOptions();
        std::uint16_t codePage = tableCodePage();
        Token begin = expectBegin();
        while (!atBlockEnd(begin, "STRINGTABLE")) {
            Token at = pp_.peek();
            if (!startsExpression(at)) {
                unexpected(at, "a string id or END");
            }
            std::uint16_t id = ranged(at, "string id", 0, 0xFFFF);
            if (pp_.peek().isPunct(",")) {
                pp_.next();
            }
            Token first = pp_.next();
            if (first.kind != TokenKind::String) {
                unexpected(first, "a string in quotes");
            }
            std::string text = first.text;
            while (pp_.peek().kind == TokenKind::String) {
                text += pp_.next().text;
            }
            if (text.size() > kMaxStringLength) {
                throw CompileError(first.where, "string " + std::to_string(id) + " is too long (" +
                                                    std::to_string(text.size()) +
                                                    " characters; at most " +
                                                    std::to_string(kMaxStringLength) + ")");
            }
            if (text.find('\0') != std::string::npos) {
                throw CompileError(first.where, "string " + std::to_string(id) +
                                                    " contains a NUL character, which would end "
                                                    "it early");
            }
            auto existing = strings_.find(id);
            if (existing != strings_.end()) {
                throw CompileError(at.where,
                                   "string id " + std::to_string(id) + " is already defined")
                    .note(existing->second.where, "the first definition is here");
            }
            strings_[id] = {std::move(text), codePage, at.where};
        }
    }

    // Strings travel in bundles of 16: bundle id/16 + 1 holds string id in slot id % 16.
    void bundleStrings() {
        std::map<std::uint16_t, std::vector<std::uint16_t>> bundles;
        for (const auto &[id, entry] : strings_) {
            bundles[static_cast<std::uint16_t>(id / 16 + 1)].push_back(id);
        }
        for (const auto &[bundle, ids] : bundles) {
            const StringEntry &first = strings_.at(ids.front());
            std::array<std::string, 16> slots;
            for (std::uint16_t id : ids) {
                const StringEntry &entry = strings_.at(id);
                if (entry.codePage != first.codePage) {
                    throw CompileError(entry.where,
                                       "string " + std::to_string(id) + " has code page " +
                                           std::to_string(entry.codePage) + " but shares bundle " +
                                           std::to_string(bundle) + " with string " +
                                           std::to_string(ids.front()) + " in code page " +
                                           std::to_string(first.codePage))
                        .note(first.where, "string " + std::to_string(ids.front()) + " is here");
                }
                slots[id % 16] = entry.text;
            }
            out_.add({RT_STRING, bundle, encodeStringBundle(first.codePage, slots), first.where});
        }
    }

    void accelTable(const Token &keyword) {
        std::uint16_t id = resourceId();
        memoryOptions();
        std::uint16_t codePage = tableCodePage();
        Token begin = expectBegin();
        std::vector<Accelerator> table;
        std::vector<Location> places;
        while (!atBlockEnd(begin, "ACCELTABLE")) {
            Token keyToken = pp_.peek();
            enum class KeyForm { Quoted, VirtualName, Number } form = KeyForm::Number;
            std::uint16_t key = 0;
            if (keyToken.kind == TokenKind::String) {
                pp_.next();
                if (keyToken.text.size() != 1) {
                    throw CompileError(keyToken.where,
                                       "an accelerator key in quotes must be one character, not " +
                                           keyToken.spelling);
                }
                key = static_cast<unsigned char>(keyToken.text[0]);
                form = KeyForm::Quoted;
            } else if (keyToken.kind == TokenKind::Identifier && virtualKeyCode(keyToken.text)) {
                pp_.next();
                key = *virtualKeyCode(keyToken.text);
                form = KeyForm::VirtualName;
            } else {
                key = ranged(keyToken, "accelerator key", 0, 0xFFFF);
            }
            Token comma = pp_.next();
            if (!comma.isPunct(",")) {
                unexpected(comma, "',' and a command after the accelerator key");
            }
            Token cmdToken = pp_.peek();
            std::uint16_t cmd = ranged(cmdToken, "accelerator command", 0, 0xFFFF);
            std::uint16_t fs = 0;
            while (pp_.peek().isPunct(",")) {
                pp_.next();
                Token option = pp_.next();
                const AcceleratorOption *match = nullptr;
                for (const AcceleratorOption &o : kAcceleratorOptions) {
                    if (option.kind == TokenKind::Identifier && upper(option.text) == o.name) {
                        match = &o;
                    }
                }
                if (!match) {
                    if (option.kind == TokenKind::Identifier) {
                        throw CompileError(option.where,
                                           "unknown accelerator option '" + option.text + "'");
                    }
                    unexpected(option, "an accelerator option (CHAR, VIRTUALKEY, SCANCODE, "
                                       "SHIFT, CONTROL, ALT, LONEKEY, SYSCOMMAND or HELP)");
                }
                fs |= match->flag;
            }
            std::uint16_t kinds = fs & (AF_CHAR | AF_VIRTUALKEY | AF_SCANCODE);
            if (std::popcount(kinds) > 1) {
                throw CompileError(keyToken.where, "an accelerator is only one of CHAR, "
                                                   "VIRTUALKEY and SCANCODE");
            }
            if (form == KeyForm::Quoted && kinds != 0 && kinds != AF_CHAR) {
                throw CompileError(keyToken.where, "a key in quotes is a character; it cannot be "
                                                   "VIRTUALKEY or SCANCODE");
            }
            if (form == KeyForm::VirtualName && kinds != 0 && kinds != AF_VIRTUALKEY) {
                throw CompileError(keyToken.where, keyToken.text +
                                                       " is a virtual key; it cannot be CHAR or "
                                                       "SCANCODE");
            }
            if (kinds == 0) {
                fs |= form == KeyForm::VirtualName ? AF_VIRTUALKEY : AF_CHAR;
            }
            if ((fs & AF_SYSCOMMAND) && (fs & AF_HELP)) {
                throw CompileError(keyToken.where, "an accelerator sends either SYSCOMMAND or "
                                                   "HELP, not both");
            }
            const std::uint16_t identity = static_cast<std::uint16_t>(~(AF_SYSCOMMAND | AF_HELP));
            for (std::size_t i = 0; i < table.size(); ++i) {
                if (table[i].key == key && (table[i].fs & identity) == (fs & identity)) {
                    throw CompileError(keyToken.where, "this key is already in accelerator table " +
                                                           std::to_string(id))
                        .note(places[i], "it is first used here");
                }
            }
            if (table.size() == 0xFFFF) {
                throw CompileError(keyToken.where, "too many accelerators in one table");
            }
            table.push_back({fs, key, cmd});
            places.push_back(keyToken.where);
        }
        out_.add({RT_ACCELTABLE, id, encodeAccelTable(codePage, table), keyword.where});
    }

    // MENU id BEGIN MENUITEM "text", id[, style[, attribute]] | MENUITEM SEPARATOR |
    // SUBMENU "text", id[, style[, attribute]] BEGIN ... END ... END, as a menu template.
    struct MenuEntry {
        std::uint16_t style = 0, attr = 0, id = 0;
        std::string text;
        std::vector<MenuEntry> items; // a submenu's
    };

    void menu(const Token &keyword) {
        std::uint16_t id = resourceId();
        memoryOptions();
        std::uint16_t codePage = tableCodePage();
        Token begin = expectBegin();
        std::vector<MenuEntry> items = menuItems(begin, 0);
        std::vector<std::uint8_t> data;
        encodeMenu(codePage, items, data);
        out_.add({RT_MENU, id, std::move(data), keyword.where});
    }

    std::vector<MenuEntry> menuItems(const Token &begin, int depth) {
        if (depth > 16) {
            throw CompileError(begin.where, "menus nested too deeply (at most 16 levels)");
        }
        std::vector<MenuEntry> items;
        while (!atBlockEnd(begin, "MENU")) {
            Token word = pp_.next();
            std::string w = word.kind == TokenKind::Identifier ? upper(word.text) : "";
            if (w != "MENUITEM" && w != "SUBMENU") {
                unexpected(word, "MENUITEM, SUBMENU or END");
            }
            MenuEntry e;
            if (w == "MENUITEM" && pp_.peek().kind == TokenKind::Identifier &&
                upper(pp_.peek().text) == "SEPARATOR") {
                pp_.next();
                e.style = kMisSeparator;
                items.push_back(std::move(e));
                continue;
            }
            Token text = pp_.next();
            if (text.kind != TokenKind::String) {
                unexpected(text, "the item's text in quotes");
            }
            e.text = text.text;
            if (e.text.find('\0') != std::string::npos) {
                throw CompileError(text.where, "a menu item's text cannot contain a NUL character");
            }
            Token comma = pp_.next();
            if (!comma.isPunct(",")) {
                unexpected(comma, "',' and the item's id after its text");
            }
            Token at = pp_.peek();
            e.id = ranged(at, "menu item id", 0, 0xFFFF);
            bool styled = false;
            if (pp_.peek().isPunct(",")) {
                pp_.next();
                e.style = menuFlags("an item style (MIS_*)");
                styled = true;
                if (pp_.peek().isPunct(",")) {
                    pp_.next();
                    e.attr = menuFlags("an item attribute (MIA_*)");
                }
            }
            if (!styled || !(e.style & (kMisBitmap | kMisOwnerDraw | kMisSeparator))) {
                e.style |= kMisText;
            }
            if (w == "SUBMENU") {
                e.style |= kMisSubmenu;
                Token inner = expectBegin();
                e.items = menuItems(inner, depth + 1);
            } else if (e.style & kMisSubmenu) {
                throw CompileError(at.where, "a MENUITEM cannot be MIS_SUBMENU; write SUBMENU "
                                             "with its items in BEGIN ... END");
            }
            if (items.size() == 0xFFFF) {
                throw CompileError(word.where, "too many items in one menu");
            }
            items.push_back(std::move(e));
        }
        return items;
    }

    // Style or attribute flags: MIS_/MIA_ names or expressions, joined with '|'.
    std::uint16_t menuFlags(const std::string &what) {
        std::uint32_t flags = 0;
        for (;;) {
            const Token &t = pp_.peek();
            if (t.kind == TokenKind::Identifier && kMenuFlags.count(upper(t.text))) {
                flags |= kMenuFlags.at(upper(t.text));
                pp_.next();
            } else {
                Token at = t;
                Value v = expression(what);
                if (v.value < 0 || v.value > 0xFFFF) {
                    throw CompileError(at.where, "menu flags " + std::to_string(v.value) +
                                                     " do not fit in 16 bits");
                }
                flags |= static_cast<std::uint32_t>(v.value);
            }
            if (!pp_.peek().isPunct("|")) {
                return static_cast<std::uint16_t>(flags);
            }
            pp_.next();
        }
    }

    static void put16(std::vector<std::uint8_t> &out, std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }

    // ULONG length, USHORT code page, USHORT offset of the items (10), USHORT count, then per
    // item USHORT style, attribute and id, its text with a NUL (not for a separator), and for a
    // submenu its own template.
    static void encodeMenu(std::uint16_t codePage, const std::vector<MenuEntry> &items,
                           std::vector<std::uint8_t> &out) {
        std::size_t start = out.size();
        out.insert(out.end(), 4, 0);
        put16(out, codePage);
        put16(out, 10);
        put16(out, static_cast<std::uint16_t>(items.size()));
        for (const MenuEntry &e : items) {
            put16(out, e.style);
            put16(out, e.attr);
            put16(out, e.id);
            if (!(e.style & kMisSeparator)) {
                out.insert(out.end(), e.text.begin(), e.text.end());
                out.push_back(0);
            }
            if (e.style & kMisSubmenu) {
                encodeMenu(codePage, e.items, out);
            }
        }
        auto len = static_cast<std::uint32_t>(out.size() - start);
        for (int i = 0; i < 4; ++i) {
            out[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
        }
    }

    Preprocessor &pp_;
    ResourceSet &out_;
    std::uint16_t codePage_ = kDefaultCodePage;
    std::map<std::uint16_t, StringEntry> strings_;
};

} // namespace

CompileOutput compileScript(const CompileOptions &options) {
    Preprocessor pp(options.includeDirs);
    for (const auto &[name, value] : options.defines) {
        pp.defineFromCommandLine(name, value);
    }
    pp.openScript(options.script);
    ResourceSet resources;
    ScriptParser(pp, resources).run();
    return {resources.sorted(), pp.dependencies(), pp.warnings()};
}

} // namespace os2rc
