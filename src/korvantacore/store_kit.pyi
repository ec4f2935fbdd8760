"""App databases: scaffolding, migrations and static data (the `db` facade)."""
from __future__ import annotations

from typing import Any


class DBHelper:
    """Operations of an app's own database: scaffolding, migrations and static data."""
    logger: Any
    GENERIC_MODULE_ERROR: str
    ALEMBIC_MISSING_ERROR: str
    SQLMODEL_MISSING_ERROR: str
    @staticmethod
    def validate_conn_str() -> None:
        """Raises ConnectionError when KVT_DB_CONN_STR is unset or empty."""
    @staticmethod
    def init(directory: str = '.', overwrite: bool = False) -> None:
        """Initializes the app's database folder in `directory`:
        1. creates the db folder (refused when it exists, unless overwrite is True);
        2. writes db/__init__.py, which imports the models;
        3. writes db/models.py with sample models, unless it exists;
        4. writes db/static_data.py with a sample get_static_data(), unless it exists;
        5. runs 'alembic init migrations' in a temporary folder;
        6. moves the migrations folder to db/migrations (keeping existing revision scripts);
        7. moves alembic.ini to db/migrations.ini;
        8. points db/migrations.ini at db/migrations and at the KVT_DB_CONN_STR variable;
        9. makes db/migrations/env.py read KVT_DB_CONN_STR and compare with the SQLModel models;
        10. adds 'import sqlmodel' to the revision template.

        Args:
            directory: The directory where the db folder will be created (default: current directory).
            overwrite: Whether to overwrite existing files (except models.py and static_data.py).

        Example:
            import korvantacore as kvt
            kvt.db.init(overwrite=True)
        """
    @staticmethod
    def revision(message: str) -> None:
        """Generates a new Alembic revision with autogeneration, using the KVT_DB_CONN_STR variable as connection string.

        The message must be 75 characters or fewer. After the revision is generated, review the migration script under db/migrations/versions and adjust the auto-detected changes before upgrading.

        Example:
            db.revision("Added new model")
        """
    @staticmethod
    def upgrade(offline: bool = False) -> None:
        """Upgrades the database to the latest revision, using the KVT_DB_CONN_STR variable as connection string.

        Two modes: online (the default) applies the latest migration revisions directly; offline generates a SQL script (using --sql) that you review and apply by hand.

        Args:
            offline: True generates the SQL script instead of applying changes.

        Example:
            db.upgrade()
            db.upgrade(offline=True)
        """
    @staticmethod
    def has_static_data() -> bool:
        """True when db/static_data.py's get_static_data() returns rows."""
    @staticmethod
    def upsert_static_data() -> dict[str, int]:
        """Inserts or updates the rows of db/static_data.py's get_static_data() in the database of KVT_DB_CONN_STR, in one transaction; returns the number of rows per model."""
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class db:
    """Database operations of an app.

    init: initialises the database structure (the db folder, models, static data, Alembic migrations).
    revision: creates a new database revision; its message is limited to 75 characters.
    upgrade: upgrades the database to the latest migration; supports an offline mode, which generates a SQL script, through the parameter `offline`.

    Examples:
        db.init(overwrite=True)
        db.revision("Added new model")
        db.upgrade()
        db.upgrade(offline=True)
    """
    @staticmethod
    def init(directory: str = '.', overwrite: bool = False) -> None:
        """Initializes the app's database folder in `directory`:
        1. creates the db folder (refused when it exists, unless overwrite is True);
        2. writes db/__init__.py, which imports the models;
        3. writes db/models.py with sample models, unless it exists;
        4. writes db/static_data.py with a sample get_static_data(), unless it exists;
        5. runs 'alembic init migrations' in a temporary folder;
        6. moves the migrations folder to db/migrations (keeping existing revision scripts);
        7. moves alembic.ini to db/migrations.ini;
        8. points db/migrations.ini at db/migrations and at the KVT_DB_CONN_STR variable;
        9. makes db/migrations/env.py read KVT_DB_CONN_STR and compare with the SQLModel models;
        10. adds 'import sqlmodel' to the revision template.

        Args:
            directory: The directory where the db folder will be created (default: current directory).
            overwrite: Whether to overwrite existing files (except models.py and static_data.py).

        Example:
            import korvantacore as kvt
            kvt.db.init(overwrite=True)
        """
    @staticmethod
    def revision(message: str) -> None:
        """Generates a new Alembic revision with autogeneration, using the KVT_DB_CONN_STR variable as connection string.

        The message must be 75 characters or fewer. After the revision is generated, review the migration script under db/migrations/versions and adjust the auto-detected changes before upgrading.

        Example:
            db.revision("Added new model")
        """
    @staticmethod
    def upgrade(offline: bool = False) -> None:
        """Upgrades the database to the latest revision, using the KVT_DB_CONN_STR variable as connection string.

        Two modes: online (the default) applies the latest migration revisions directly; offline generates a SQL script (using --sql) that you review and apply by hand.

        Args:
            offline: True generates the SQL script instead of applying changes.

        Example:
            db.upgrade()
            db.upgrade(offline=True)
        """
    @staticmethod
    def upsert_static_data() -> dict[str, int]:
        """Inserts or updates the rows of db/static_data.py's get_static_data() in the database of KVT_DB_CONN_STR, in one transaction; returns the number of rows per model."""
    def __init__(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
