"""Records of the worker protocol (stand-in: not part of the system)."""
from pydantic import BaseModel


# Local files: one file's status in a file status list
class FileStatus(BaseModel):
    file_path: str
    file_size: int = -1
    file_epoch: float = -1.0
