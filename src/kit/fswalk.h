// Folder listings for native directory walks (workflow mirroring, notebook
// discovery): the interpreter's os.walk classification without a Python
// object per entry. Listing and joining touch no Python object and run with
// the GIL released; errors travel as FsError and become the interpreter's
// OSError kinds (by errno, with the file name) once the GIL is held again.
#pragma once

#include <string>
#include <vector>

#include "kit/kit.h"

namespace kit {

// One folder's entries in the order the file system lists them: folders
// (links to folders included, marked in `dir_links`) and everything else.
struct Listing {
    std::vector<std::string> dirs, files;
    std::vector<bool> dir_links;
};

// False when the folder cannot be listed (os.walk passes over it silently).
KIT_API bool list_dir(const std::string &path, Listing &out);

// os.path.join of two parts on POSIX.
KIT_API std::string path_join(const std::string &a, const std::string &b);

// A failed file-system call: errno and the path it was about.
struct FsError {
    int err;
    std::string path;
};

// Raises the OSError subclass of the errno (FileExistsError, ...), with the path.
[[noreturn]] KIT_API void raise_fs_error(const FsError &e);

// A str path as file-system bytes, and back (os.fsencode / os.fsdecode).
KIT_API std::string fs_encode(nb::handle path);
KIT_API nb::object fs_decode(const std::string &path);

}  // namespace kit
