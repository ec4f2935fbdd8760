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

// A caller's path (str, bytes or os.PathLike) as the file-system bytes that
// native calls take. A NUL in it raises ValueError "embedded null byte", as
// the os functions do: C would read it as the end of the path and act on a
// shorter one. Every native function that hands a caller's path to the
// system converts it here.
KIT_API std::string fs_path(nb::handle path);
// The same for queries that answer "no such file" where os.path.exists or
// isfile answer False: false for a path that cannot name a file (a NUL, an
// unencodable character, not a path at all).
KIT_API bool fs_path(nb::handle path, std::string &out);

// A str as file-system bytes, NUL included (os.fsencode), and back
// (os.fsdecode): for names and patterns compared with listed paths, never
// for a path handed to the system.
KIT_API std::string fs_encode(nb::handle text);
KIT_API nb::object fs_decode(const std::string &path);

}  // namespace kit
