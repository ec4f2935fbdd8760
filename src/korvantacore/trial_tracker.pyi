"""Experiment tracking: connects MLflow to a region's tracking service or to the local store."""
from __future__ import annotations

from korvantacore.base_runtime import CoreContext
from korvantacore.base_terms import OPResult
from korvantacore.plane_rest import K8sConsoleClient
from typing import Any

base_runtime_glbl: CoreContext

class experiments:
    """Experiment tracking with MLflow.

    MLflow records the parameters, metrics and artifacts of training runs, grouped in
    experiments. `experiments.configure` points MLflow at your region's experiment service
    (an add-on, chosen by its name or key) or, without one, at a local store under your home
    folder, and makes sure the named experiment exists; then log through MLflow's own API.

    Example:
        import mlflow
        experiments.configure(service_name="mlflow", experiment_name="churn")
        mlflow.set_experiment("churn")
        with mlflow.start_run():
            mlflow.log_param("max_depth", 6)
            mlflow.log_metric("auc", 0.91)
    """
    def __init__(self) -> None: ...
    @staticmethod
    def configure(service_name: str | None = None, service_key: str | None = None, experiment_name: str | None = None) -> None:
        """Configures experiment tracking for this process.

        With a service name or key, MLflow is pointed at that experiment service of the current
        region, with an access token the console issues for it; when the service cannot be used,
        or when none is asked for, MLflow uses the local store under ~/korvanta/mlflow.

        Args:
            service_name: the name of the region's experiment service (an add-on).
            service_key: the key of that service; either one identifies it.
            experiment_name: an experiment to find, or create when it does not exist yet.

        Returns:
            None. Success with a service is confirmed by the log line "Configured MLflow
            service <name>"; failures and exceptions are logged, never raised.

        Example:
            import mlflow
            experiments.configure(service_key="mlflow-1", experiment_name="churn")
            mlflow.set_experiment("churn")
            with mlflow.start_run():
                mlflow.log_metric("auc", 0.91)
        """
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...

class MLFlowTrackingServerMgr:
    """Connects MLflow to an experiment tracking service of the region, or to the
    local store, and finds or creates the experiment.
    """
    logger: Any
    def __init__(self, plane_rest: K8sConsoleClient | None = None) -> None: ...
    @staticmethod
    def _create_k8s_client() -> K8sConsoleClient: ...
    def get_tracking_server_settings(self, service_name: str | None = None, service_key: str | None = None) -> tuple[str | None, str | None, str | None, OPResult]: ...
    def connect_to_mlflow(self, service_name: str | None = None, service_key: str | None = None) -> str | None: ...
    def configure(self, service_name: str | None = None, service_key: str | None = None, experiment_name: str | None = None, username: str | None = None) -> tuple[str | None, str | None, bool]: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
