#include "fault.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace os2::fault {
namespace {

struct Rule {
    std::string call;
    uint32_t first = 1;
    uint32_t last = UINT32_MAX;
    uint32_t code = 0;
};

struct Counter {
    std::string call;
    uint32_t count = 0;
};

struct Table {
    std::vector<Rule> rules;
    std::vector<Counter> counters;
    std::mutex lock;
};

bool parseUnsigned(const std::string &text, uint32_t *value) {
    if (text.empty())
        return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0')
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// A malformed rule is reported and ignored: a typo must not silently turn into "fail always".
bool parseRule(const std::string &item, Rule *rule) {
    auto at = item.find('@');
    auto eq = item.find('=', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || at == 0)
        return false;
    rule->call = item.substr(0, at);
    std::string when =
        item.substr(at + 1, eq == std::string::npos ? std::string::npos : eq - at - 1);
    if (eq != std::string::npos && !parseUnsigned(item.substr(eq + 1), &rule->code))
        return false;
    if (when == "*") {
        rule->first = 1;
        rule->last = UINT32_MAX;
    } else if (!when.empty() && when.back() == '+') {
        if (!parseUnsigned(when.substr(0, when.size() - 1), &rule->first))
            return false;
    } else if (auto dash = when.find('-'); dash != std::string::npos) {
        if (!parseUnsigned(when.substr(0, dash), &rule->first) ||
            !parseUnsigned(when.substr(dash + 1), &rule->last))
            return false;
    } else {
        if (!parseUnsigned(when, &rule->first))
            return false;
        rule->last = rule->first;
    }
    return rule->first >= 1 && rule->first <= rule->last;
}

Table *load() {
    const char *setting = std::getenv("OS2_FAULTS");
    if (setting == nullptr || *setting == '\0')
        return nullptr;
    auto *table = new Table; // lives for the whole process, as the setting does
    std::string all(setting);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find(';', pos);
        std::string item =
            all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!item.empty()) {
            Rule rule;
            if (parseRule(item, &rule))
                table->rules.push_back(rule);
            else
                std::fprintf(stderr, "OS2_FAULTS: ignoring malformed rule '%s'\n", item.c_str());
        }
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return table;
}

Table *table() {
    static Table *instance = [] {
        Table *loaded = load();
        __atomic_store_n(&detail::g_state, loaded != nullptr ? detail::kOn : detail::kOff,
                         __ATOMIC_RELEASE);
        return loaded;
    }();
    return instance;
}

} // namespace

namespace detail {
uint8_t g_state = kUnread;
} // namespace detail

bool enabled() noexcept {
    return table() != nullptr;
}

bool hit(const char *call, uint32_t *code) noexcept {
    Table *t = table();
    if (t == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(t->lock);
    bool known = false;
    for (const Rule &r : t->rules)
        known = known || r.call == call;
    if (!known)
        return false;
    Counter *counter = nullptr;
    for (Counter &c : t->counters)
        if (c.call == call)
            counter = &c;
    if (counter == nullptr) {
        t->counters.push_back(Counter{call, 0});
        counter = &t->counters.back();
    }
    uint32_t n = ++counter->count;
    for (const Rule &r : t->rules) {
        if (r.call == call && n >= r.first && n <= r.last) {
            *code = r.code;
            return true;
        }
    }
    return false;
}

} // namespace os2::fault
