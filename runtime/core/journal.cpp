#include "journal.h"

#include "link.h"

#include <cstring>

namespace os2::journal {

void add(uint32_t kind, uint32_t a, uint32_t b, const char *text1, const char *text2) {
    os2wire::Journal j{kind, a, b, 0};
    // Texts are cut so the frame always fits; a journal line is a record, not a transcript.
    size_t len1 = std::min<size_t>(std::strlen(text1), 64 * 1024);
    size_t len2 = std::min<size_t>(std::strlen(text2), 64 * 1024);
    char nul = 0;
    os2wire::Part parts[5] = {{&j, sizeof j}, {text1, len1}, {&nul, 1}, {text2, len2}, {&nul, 1}};
    os2::link::Answer a2;
    os2::link::call(os2wire::kOpJournal, parts, 5, &a2);
}

} // namespace os2::journal
