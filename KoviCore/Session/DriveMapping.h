#pragma once
// The drive letter of one user's session. Only what the session needs while it is built and torn
// down exists yet: the mapping starts empty, keeps the token of the user it is made for, and has
// nothing to undo when it goes. Mapping a letter comes with the drive's own work.

#include "KoviUtility/UserHelpers.h"

class DriveMapping {
public:
    // Empty; keeps the token of the user the calling thread acts as.
    DriveMapping() { KoviUtils::OpenCurrentToken(userToken); }
    ~DriveMapping() { free(); }
    DriveMapping(const DriveMapping&) = delete;
    DriveMapping& operator=(const DriveMapping&) = delete;

    // Removes the mapping; nothing is ever mapped yet.
    void free() { drive = 0; }

    wchar_t drive = 0;

private:
    KoviUtils::ScopedHandle userToken;
};
