"""Worker wire framing: the message footer and the system command keys."""
from __future__ import annotations

from typing import Any


class APIFooter:
    """The tag-delimited JSON footer that ends every worker message."""
    NO_BODY: str
    COMPRESSION: str
    IS_STR_BEFORE_COMPRESSION: str
    START_MULTI_PART_APP_TO_NODE: str
    STOP_MULTI_PART_APP_TO_NODE: str
    START_MULTI_PART_NODE_TO_APP: str
    STOP_MULTI_PART_NODE_TO_APP: str
    OP_RESULT: str
    OP_RESULT_MSG: str
    OP_RESULT_DETAILS: str
    NODE_PATH: str
    CLOUD_PATH: str
    CLIENT_PATH: str
    FILE_OPERATION: str
    FILE_CHUNK: str
    FILE_MODIFIED_EPOCH: str
    CUSTOM_RESPONSE_DICT: str
    DF_META: str
    DF_DTYPE: str
    DF_WORKER_ROWS: str
    DF_TOTAL_ROWS: str
    DF_TOTAL_ROWS_IS_ESTIMATED: str
    @staticmethod
    def generate(footer_dict: Any) -> str:
        """Writes a message footer: the JSON text of `footer_dict` between two footer tags.
        Returns the footer text.
        """
    @staticmethod
    def locate(message: Any) -> tuple[dict[Any, Any] | None, int | None]:
        """Finds the footer at the end of a text or byte message.
        Returns (footer dictionary, index of the opening tag), or (None, None) when the
        message has no footer. Raises SystemError when the end tag has no opening tag.
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class SysCmd:
    """The system command keys of worker messages."""
    SYS_PROCESS_COUNT: int
    PING_SYS: str
    ACK: str
    ERROR_MSG: str
    REQ_HANDLER_UUID: str
    CREATE_PROCESS: str
    NEW_PROCESS_ID: str
    NEW_PROCESS_OS_PID: str
    KILL_PROCESS: str
    PROCESS_ID_TO_KILL: str
    KILL_YOURSELF: str
    GET_SYSTEM_STAT: str
    TOTAL_MEMORY: str
    FREE_MEMORY: str
    PROCESS_MEMORY_LIST: str
    MAX_PROCESS_COUNT: str
    DISK_TOTAL: str
    DISK_FREE: str
    CPU_CORES: str
    CREATE_EXT_SVC: str
    CREATE_EXT_SVC_NAME: str
    EXT_SVC_PORT: str
    CREATE_EXT_SVC_DARK_MODE: str
    CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE: str
    CREATE_EXT_SVC_SINGLETON_PER_NODE: str
    CREATE_EXT_SVC_OPTIONS: str
    CREATE_EXT_SVC_ERROR: str
    RESTART_NODE_SVC: str
    CREATE_PLOT_SVC: str
    PLOT_TOKEN: str
    MAX_SYS_DICT_SIZE: int
    INTERNAL_PORT_RANGE_BEGIN: int
    BC_MSG: str
    BC_MSG_VAL: str
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
