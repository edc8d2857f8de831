// Rubbo: moves the one file or folder named by its argument into the user's trash. The exit
// status is 0 when it went there, else a Win32 error code, which is what the program that starts
// it reads.

#include "Platform/Win32/Errors.h"
#include "Tools/Rubbo/Trash.h"

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0')
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    Rubbo::TrashUser user;
    if (!Rubbo::CurrentUser(user))
        return static_cast<int>(ERROR_PATH_NOT_FOUND);
    return static_cast<int>(Rubbo::MoveToTrash(argv[1], user));
}
