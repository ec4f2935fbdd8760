"""Run by `ray start` of the Ray tests (Ray's RAY_START_HOOK) before the head's daemons start.

The head's client server learns the port of the runtime-env agent from the raylet's registration, which it
awaits for 30 s only (fixed in Ray) and then exits; on two busy cores the raylet registers later than that.
With the agent's port given in advance the client server has nothing to await."""
import os


def fixed_agent_port(ray_params, head):
    ray_params.runtime_env_agent_port = int(os.environ["KVT_TEST_RAY_AGENT_PORT"])
