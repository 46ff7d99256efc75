"""User code of the engine, as typed code would write it: `mypy --strict` checks this file (through
``make typecheck``, and tests/test_package.py), so that a wrong type in a public signature of the
engine shows here.

`typical_use` makes every call of the engine's API, and `assert_type` pins what each returns; it
also runs (tests/test_package.py), so that the calls are the real ones. `refused` holds calls that
the signatures must refuse: each `type: ignore` must be needed, since strict mode reports unused
ones. It is never called.
"""

from __future__ import annotations

from typing import Any, assert_type

from tavik import Engine, Equal, Explanation, Failure, Kind, NodeError, Progress, Update, Watch


def same_type(old: object, new: object) -> bool:
    """An equality for `Engine(equal=...)`: 0 and 0.0 differ."""
    return type(old) is type(new) and old == new


def typical_use() -> list[str]:
    """Every call of the API, with the types it returns; returns what the watches saw."""
    seen: list[str] = []
    equal: Equal = same_type
    e = Engine(equal=equal)
    e.input("count", 2)
    e.input("total", 10)
    e.input("rate", 0)
    e.reactive("mean", ["total", "count"], lambda t, c: t / c)

    @e.view("shown", ["mean"], catch=True)
    def shown(mean: float | Failure) -> str:
        if isinstance(mean, Failure):
            assert_type(mean.node, str)
            assert_type(mean.origin, str)
            assert_type(mean.error, BaseException)
            return f"n/a ({mean.origin})"
        return f"{mean:.1f}"

    assert_type(shown(2.0), str)  # the decorator keeps the function's type
    e.view("doubled", ["mean"], lambda m: 2 * m, catch=False, equal=same_type)

    def failed(error: NodeError) -> None:
        seen.append(f"failed: {error.node} ({error.origin})")

    watch = e.watch("shown", seen.append)
    assert_type(watch, Watch)
    assert_type(e.watch("mean", lambda m: seen.append(f"mean {m}"), on_error=failed), Watch)
    assert_type(watch.node, str)
    assert_type(watch.active, bool)

    steps: list[tuple[int, int]] = []

    def progress(done: int, total: int) -> None:
        steps.append((done, total))

    reporting: Progress = progress
    update = e.stabilize(progress=reporting)
    assert_type(update, Update)
    assert_type(update.changed, list[str])
    assert steps[-1][0] == steps[-1][1]

    assert_type(e.nodes(), list[str])
    assert_type(e.kind_of("mean"), Kind)
    assert_type(e.deps_of("mean"), list[str])
    assert_type(e.dependents_of("mean"), list[str])
    assert_type(e.is_current("mean"), bool)
    assert_type(e.peek("mean"), Any)
    assert_type(e["mean"], Any)
    assert_type(e.explain("mean"), Explanation)

    e.set("count", 0)
    e.stabilize()
    e.invalidate("total")
    e.redefine("rate", deps=["total"], fn=lambda t: t // 10)
    e.redefine("rate", fn=lambda t: t // 5)
    assert_type(e.remove("doubled"), list[str])
    assert_type(e.remove("mean", cascade=True), list[str])
    watch.cancel()
    assert not watch.active
    assert_type(repr(watch), str)
    return seen


def refused(e: Engine, watch: Watch, failure: Failure) -> None:
    """Calls that the types refuse (never called)."""

    def no_argument() -> None: ...

    def one_argument(done: int) -> None: ...

    Engine(same_type)  # type: ignore[call-arg]
    Engine(equal=1)  # type: ignore[arg-type]
    e.reactive("x", ["a"], abs, catch="yes")  # type: ignore[call-overload]
    e.view("x", ["a"], abs, catch=None)  # type: ignore[call-overload]
    e.watch("x")  # type: ignore[call-arg]
    e.watch("x", print, print)  # type: ignore[call-arg]
    e.watch("x", print, on_error=no_argument)  # type: ignore[arg-type]
    e.watch("x", print, error=print)  # type: ignore[call-arg]
    e.stabilize(print)  # type: ignore[call-arg]
    e.stabilize(progress=one_argument)  # type: ignore[arg-type]
    e.remove("x", True)  # type: ignore[call-arg]
    e.remove("x", cascade="yes")  # type: ignore[arg-type]
    e.peek(1)  # type: ignore[arg-type]
    e.is_current(None)  # type: ignore[arg-type]
    _ = e.kind_of("x") == "formula"  # type: ignore[comparison-overlap]
    removed: str = e.remove("x")  # type: ignore[assignment]
    current: str = e.is_current("x")  # type: ignore[assignment]
    watch.node = "y"  # type: ignore[misc]
    watch.active = False  # type: ignore[misc]
    failure.node = "y"  # type: ignore[misc]
    Failure("a", "b", "not an exception")  # type: ignore[arg-type]
    del removed, current
