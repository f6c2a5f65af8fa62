// Ids: one interned id per name, for the life of the process.
#include "internal.h"

#include <cstring>
#include <string_view>

namespace som {
namespace {

struct IdTable {
    std::mutex mutex;
    std::unordered_map<std::string_view, somId> byName;
};

// Never destroyed: ids stay valid while static destructors and exit handlers run.
IdTable &table() {
    static IdTable *const instance = new IdTable;
    return *instance;
}

// Interns under the lock; *isNew tells whether the name was new.
somId internLocked(IdTable &t, const char *name, bool *isNew) {
    std::string_view key(name);
    auto it = t.byName.find(key);
    if (it != t.byName.end()) {
        *isNew = false;
        return it->second;
    }
    char *text = new char[key.size() + 1];
    std::memcpy(text, name, key.size() + 1);
    somId id = new char *(text);
    t.byName.emplace(std::string_view(text, key.size()), id);
    *isNew = true;
    return id;
}

} // namespace

somId intern(const char *name) {
    if (name == nullptr)
        return nullptr;
    IdTable &t = table();
    std::lock_guard lock(t.mutex);
    bool isNew = false;
    return internLocked(t, name, &isNew);
}

somId canonical(somId id) {
    if (id == nullptr || *id == nullptr)
        return nullptr;
    return intern(*id);
}

const char *idText(somId id) {
    if (id == nullptr)
        return "(null id)";
    if (*id == nullptr)
        return "(id without a name)";
    return *id;
}

} // namespace som

using namespace som;

extern "C" {

somId SOMLINK somIdFromString(const char *aString) {
    if (aString == nullptr) {
        SOM_FAIL(SOMERROR_NullId, "somIdFromString: null name\n");
        return nullptr;
    }
    return intern(aString);
}

char *SOMLINK somStringFromId(somId id) {
    return id == nullptr ? nullptr : *id;
}

int SOMLINK somCompareIds(somId id1, somId id2) {
    if (id1 == id2)
        return 1;
    if (id1 == nullptr || id2 == nullptr || *id1 == nullptr || *id2 == nullptr)
        return 0;
    return std::strcmp(*id1, *id2) == 0;
}

somId SOMLINK somCheckId(somId id) {
    somId result = canonical(id);
    if (result == nullptr)
        SOM_FAIL(SOMERROR_NullId, "somCheckId: %s\n", idText(id));
    return result;
}

int SOMLINK somRegisterId(somId id) {
    if (id == nullptr || *id == nullptr) {
        SOM_FAIL(SOMERROR_NullId, "somRegisterId: %s\n", idText(id));
        return 0;
    }
    IdTable &t = table();
    std::lock_guard lock(t.mutex);
    bool isNew = false;
    internLocked(t, *id, &isNew);
    return isNew ? 1 : 0;
}

unsigned long SOMLINK somTotalRegIds(void) {
    IdTable &t = table();
    std::lock_guard lock(t.mutex);
    return t.byName.size();
}

} // extern "C"
