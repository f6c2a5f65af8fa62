// The directory-search rules of the file-system calls, exposed for the runtime and its tests.
#pragma once

#include <os2def.h>

#include <string_view>

namespace os2::files {

// OS/2 wildcard match, case-insensitive for ASCII letters:
// - '*' matches any run of characters, dots included, also none;
// - '?' matches one character other than '.', and matches nothing at the end of the name or
//   before a '.' of the name ("a?.ico" finds "a.ico", "???" finds "ab" but not "abcd");
// - '.' matches a '.', and also the end of a name when only '*'s follow it, so "*.*" finds every
//   name and "abc.*" finds "abc";
// - a pattern ending in '.' finds names with no more dots than the rest of the pattern spells
//   out, so "*." finds only names without a dot and "abc." finds "abc".
bool matchPattern(std::string_view pattern, std::string_view name);

// The search attribute filter: entries with the hidden, system or directory attribute are found
// only when the filter's low byte names it; read-only and archived entries always are; every
// MUST_HAVE_ bit (attribute << 8) must be present on the entry and also admits it.
bool attributesSelected(ULONG attributes, ULONG filter);

} // namespace os2::files
