"""One line per test stage of `make test`, then the total, from the stage logs.

    python scripts/test_summary.py build/test-logs
"""

import pathlib
import re
import sys

STAGES = [
    ("lint", "formatting and lint"),
    ("cpp-test", "C++ tests, optimised"),
    ("cpp-asan", "C++ tests, ASan+UBSan"),
    ("py-test-ft", "Python, free-threaded"),
    ("py-test-gil", "Python, regular"),
    ("py-asan", "Python, ASan+UBSan build"),
    ("fuzz", "fuzzing"),
]


def count(stage, text):
    """(passed, failed, skipped) of one stage's log."""
    if stage == "lint":
        return (1, 0, 0) if "lint: clean" in text else (0, 1, 0)
    if stage.startswith("cpp"):
        # "100% tests passed out of 99", or "97% tests passed, 3 tests failed out of 99"
        m = re.findall(r"tests passed(?:, (\d+) tests? failed)? out of (\d+)", text)
        if not m:
            return 0, 1, 0
        failed, total = int(m[-1][0] or 0), int(m[-1][1])
        return total - failed, failed, 0
    if stage.startswith("py"):
        lines = [line for line in text.splitlines()
                 if re.search(r"\d+ (passed|failed|error)", line)]
        if not lines:
            return 0, 1, 0
        last = lines[-1]
        num = lambda word: sum(int(n) for n in re.findall(rf"(\d+) {word}", last))  # noqa: E731
        return num("passed") + num("xfailed"), num("failed") + num("error"), num("skipped")
    done = len(re.findall(r"^Done \d+ runs", text, flags=re.M))
    crashed = len(re.findall(r"==\d+==ERROR|deadly signal|ERROR: libFuzzer", text))
    return done, crashed + (0 if done or crashed else 1), 0


def stage_seconds(logs):
    """Seconds each `make` target of the run took (the file `make test` writes)."""
    path = logs / "stage-seconds"
    if not path.exists():
        return {}
    pairs = (line.split() for line in path.read_text().splitlines() if line.strip())
    return {name: int(seconds) for name, seconds in pairs}


def main():
    logs = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/test-logs")
    seconds = stage_seconds(logs)
    if seconds:
        print("seconds: " + ", ".join(f"{name} {s}" for name, s in seconds.items()) +
              f"; {sum(seconds.values())} in all")
    total_passed = total_failed = 0
    for stage, title in STAGES:
        log = logs / f"{stage}.log"
        if not log.exists():
            print(f"{title}: did not run")
            total_failed += 1
            continue
        passed, failed, skipped = count(stage, log.read_text(errors="replace"))
        total_passed += passed
        total_failed += failed
        extra = f", {skipped} skipped" if skipped else ""
        print(f"{title}: {passed} passed, {failed} failed{extra}")
    print(f"total: {total_passed} passed, {total_failed} failed")
    return 1 if total_failed else 0


if __name__ == "__main__":
    sys.exit(main())
