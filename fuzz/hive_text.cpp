// The settings hive text. Promise: a text that loads exports to a text that loads to the same
// keys and values (names, types and bytes), and reading it again with the first tree as the
// previous one changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Registry/HiveText.h"
#include "fuzz/FuzzSupport.h"

namespace {

using Platform::Hive::Key;

bool sameTree(const Key& a, const Key& b)
{
    if (a.values().size() != b.values().size() || a.subkeys().size() != b.subkeys().size())
        return false;
    for (std::size_t i = 0; i < a.values().size(); ++i) {
        const auto& x = *a.values()[i];
        const auto& y = *b.values()[i];
        if (x.name != y.name || x.type != y.type || x.data != y.data)
            return false;
    }
    auto left = a.subkeys().begin();
    auto right = b.subkeys().begin();
    for (; left != a.subkeys().end(); ++left, ++right) {
        if (left->first != right->first || left->second->name() != right->second->name()
            || !sameTree(*left->second, *right->second))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Key first;
    Platform::Hive::ParseError error;
    if (!Platform::Hive::ParseText(text, first, error))
        return 0;

    const std::string exported = Platform::Hive::ToText(first, {}, false);
    Key second;
    Platform::Hive::ParseError again;
    if (!Platform::Hive::ParseText(exported, second, again)) {
        std::fprintf(stderr, "export does not load: line %zu: %s\n%s\n", again.line, again.reason.c_str(),
                     exported.c_str());
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(sameTree(first, second));
    FUZZ_CHECK(Platform::Hive::ToText(second, {}, false) == exported);

    Key third;
    FUZZ_CHECK(Platform::Hive::ParseText(exported, third, again, &first));
    FUZZ_CHECK(sameTree(first, third));
    return 0;
}
