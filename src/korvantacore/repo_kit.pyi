"""Git: clone, pull, sync and push of repositories with token credentials (the `git` facade)."""
from __future__ import annotations

from korvantacore.base_runtime import CoreContext
from korvantacore.wire_base import GitConfig
from typing import Any

base_runtime_glbl: CoreContext

class GitHelper:
    """Git operations over the git command-line program: clone, sync, pull, commit and push. Tokens come from an environment variable and reach git through a credential helper."""
    logger: Any
    ASK_PASS_PATH: str
    _ask_pass_credentials: None
    @staticmethod
    def sync_repo(config: GitConfig) -> bool:
        """Pulls the repository into its local folder when that exists, else clones it; True on success."""
    @staticmethod
    def clone_repo(config: GitConfig) -> bool:
        """Clones the repository of `config`, the token taken from the environment variable `secret_name`; True on success."""
    @staticmethod
    def pull_repo(repo_path: str) -> bool:
        """Pulls the current branch of the working copy at `repo_path`; True on success."""
    @staticmethod
    def push_contents(config: GitConfig, commit_message: str = 'Committed by Korvanta AI SDK') -> bool:
        """Stages everything, commits when something changed and pushes the branch; True on success."""
    @staticmethod
    def _has_changes(local_path: str) -> bool: ...
    @staticmethod
    def _resolve_local_path(config: GitConfig) -> str: ...
    @staticmethod
    def _create_ask_pass_file() -> None: ...
    @staticmethod
    def _run_command(cmd: list[str], working_dir: str | None = None) -> bool: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class git:
    """High-level operations on git repositories: synchronise, clone or pull with one short call.

    Commit and push with the git tools of your notebook or code editor, or with git on a terminal.

    Example:
        config = GitConfig(remote_url="https://git.example.com/team/analytics.git",
                           secret_name="GIT_TOKEN_ANALYTICS", username="ann")
        git.sync_repo(config)
    """
    @staticmethod
    def sync_repo(config: GitConfig) -> bool:
        """Pulls the repository into its local folder when that exists, else clones it; True on success."""
    @staticmethod
    def clone_repo(config: GitConfig) -> bool:
        """Clones the repository of `config`, the token taken from the environment variable `secret_name`; True on success."""
    @staticmethod
    def pull_repo(repo_path: str) -> bool:
        """Pulls the current branch of the working copy at `repo_path`; True on success."""
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
