#pragma once
// One registry value named by root and path (the key path with the value name as its last
// element), read with an optional default so that a missing key or value never stops the
// program. Nothing is cached: another program (the tray client) writes the same values, and the
// next get sees it.

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <type_traits>

#include "KoviUtility/Path.h"
#include "KoviUtility/RegKey.h"

namespace KoviUtils::Registry {

template <class T>
class RegValue {
public:
    RegValue(HKEY root, WindowsPath path) : root_(root), path_(std::move(path)) {}
    RegValue(HKEY root, WindowsPath path, T defaultValue)
        : root_(root), path_(std::move(path)), default_(std::move(defaultValue))
    {
    }
    // In the hive of the user the calling thread impersonates at each access.
    explicit RegValue(WindowsPath path) : RegValue(HKEY_CURRENT_USER, std::move(path)) {}
    RegValue(WindowsPath path, T defaultValue) : RegValue(HKEY_CURRENT_USER, std::move(path), std::move(defaultValue))
    {
    }

    // The value, or the default on any registry failure; without a default the failure raises.
    T get() const
    {
        try {
            RegKey key(root_, path_.parent());
            if constexpr (std::is_same_v<T, bool>)
                return key.template getValue<int>(path_.leaf()) != 0;
            else
                return key.template getValue<T>(path_.leaf());
        } catch (const Exception&) {
            if (default_)
                return *default_;
            throw;
        }
    }

    void set(const T& value) const
    {
        RegKey key(root_, path_.parent());
        if constexpr (std::is_same_v<T, bool>)
            key.setValue<unsigned int>(path_.leaf(), value ? 1u : 0u);
        else
            key.setValue<T>(path_.leaf(), value);
    }

    void remove() const
    {
        RegKey key(root_, path_.parent());
        key.removeValue(path_.leaf());
    }

    HKEY root() const { return root_; }
    const WindowsPath& path() const { return path_; }
    const boost::optional<T>& defaultValue() const { return default_; }

private:
    HKEY root_;
    WindowsPath path_;
    boost::optional<T> default_;
};

} // namespace KoviUtils::Registry
