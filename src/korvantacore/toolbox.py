"""Platform helpers the modules rely on (stand-in: not part of the system)."""
import os


# Local files: path and file-name tests
class FilePathUtil:
    @staticmethod
    def has_extension(path: str) -> bool:
        """Whether the final name of `path` has a file-name extension ("a.csv": yes; "Makefile", ".env": no)."""
        return os.path.splitext(os.path.basename(path))[1] != ""


class ObjectMetaTextUtil:
    @staticmethod
    def get_extension(path: str):
        """The extension of the file name with its leading dot (".csv"), letter case kept, or None."""
        ext = os.path.splitext(os.path.basename(path))[1]
        return ext if ext else None
