/*
 * Asks an object for its IUnknown pointer, by which two references can be compared.
 */
#include "Platform/Com/Unknown.h"

namespace Platform::Com {

ComPtr<IUnknown> IdentityOf(IUnknown* object)
{
    ComPtr<IUnknown> identity;
    if (object)
        object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(identity.GetAddressOf()));
    return identity;
}

} // namespace Platform::Com
