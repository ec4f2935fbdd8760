"""A local data-preparation run."""
from korvantacore.base_terms import OPResult


def main():
    result = OPResult(success=True, msg="local run finished")
    print(result)
    print(result.to_json())


if __name__ == "__main__":
    main()
