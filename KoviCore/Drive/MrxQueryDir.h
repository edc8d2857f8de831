#pragma once
// The name patterns of folder listings, on UTF-16 code units: `*` and `<` any run (also empty),
// `?` and `>` exactly one unit, `"` a dot, any other unit itself with only a to z folded to upper
// case. An empty pattern matches nothing.

#include <string>

bool MrxPatternMatches(const std::u16string& pattern, const std::u16string& name);
