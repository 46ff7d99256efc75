"""Nodes defined with ``catch=True``: called with a `Failure` in place of each failed
dependency's value, failing only when their own function raises, and called again only when a
dependency's value or failure changed; without ``catch``, the first failed dependency decides."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest

from tavik import Engine, Failure, NodeError


@pytest.fixture
def e(make: type[Engine]) -> Engine:
    """d -> ratio = 10 // d (fails for d == 0) -> scaled = 2 * ratio; other apart."""
    e = make()
    e.input("d", 2)
    e.reactive("ratio", ["d"], lambda d: 10 // d)
    e.reactive("scaled", ["ratio"], lambda r: 2 * r)
    e.input("other", 1)
    return e


def cause(e: Engine, node: str) -> BaseException:
    """The exception a failed node's read is raised from."""
    with pytest.raises(NodeError) as info:
        e[node]
    assert info.value.__cause__ is not None
    return info.value.__cause__


def if_error(default: object) -> Callable[[object], object]:
    return lambda value: default if isinstance(value, Failure) else value


class TestArguments:
    def test_a_failure_in_place_of_each_failed_dependency(self, e: Engine) -> None:
        seen: list[tuple[Any, ...]] = []

        def collect(*args: Any) -> int:
            seen.append(args)
            return len(seen)

        e.view("all", ["scaled", "other", "ratio", "scaled"], collect, catch=True)
        e.set("d", 0)
        assert e.stabilize().failed == ["ratio", "scaled"]
        ((scaled, other, ratio, again),) = seen
        error = cause(e, "ratio")
        assert isinstance(error, ZeroDivisionError)
        assert type(scaled) is Failure and other == 1
        assert (scaled.node, scaled.origin, scaled.error) == ("scaled", "ratio", error)
        assert (ratio.node, ratio.origin, ratio.error) == ("ratio", "ratio", error)
        assert again == scaled
        assert e["all"] == 1

    @pytest.mark.parametrize(
        ("d", "value", "failed"),
        [(2, 10, []), (0, -1, ["ratio", "scaled"]), (5, 4, [])],
    )
    def test_a_default_for_a_failure(
        self, e: Engine, d: int, value: int, failed: list[str]
    ) -> None:
        e.reactive("safe", ["scaled"], if_error(-1), catch=True)
        e.view("shown", ["safe"], lambda s: f"[{s}]")
        e.set("d", d)
        update = e.stabilize()
        assert update.failed == failed
        assert (e["safe"], e["shown"]) == (value, f"[{value}]")

    def test_the_catch_node_fails_when_its_function_raises(self, e: Engine) -> None:
        def strict(value: object) -> object:
            if isinstance(value, Failure):
                raise LookupError(f"no value: {value.node}")
            return value

        e.reactive("strict", ["scaled"], strict, catch=True)
        e.view("after", ["strict"], lambda s: s)
        e.view("rescued", ["strict"], if_error(0), catch=True)
        e.set("d", 0)
        assert e.stabilize().failed == ["ratio", "scaled", "strict", "after"]
        for node in ("strict", "after"):
            with pytest.raises(NodeError) as info:
                e[node]
            assert (info.value.node, info.value.origin) == (node, "strict")
            assert str(info.value.__cause__) == "no value: scaled"
        assert e["rescued"] == 0
        e.set("d", 1)
        assert e.stabilize().failed == []
        assert (e["after"], e["rescued"]) == (20, 20)


class TestCalls:
    def test_called_again_only_when_a_dependency_changed(self, e: Engine) -> None:
        calls: list[tuple[object, ...]] = []

        def status(scaled: object, other: int) -> str:
            calls.append((type(scaled).__name__, other))
            return "failed" if isinstance(scaled, Failure) else "ok"

        shown: list[str] = []
        e.reactive("status", ["scaled", "other"], status, catch=True)
        e.view("shown", ["status"], shown.append)

        def step(edit: Callable[[], object]) -> list[tuple[object, ...]]:
            edit()
            e.stabilize()
            taken = list(calls)
            calls.clear()
            return taken

        assert step(lambda: None) == [("int", 1)]
        assert step(lambda: None) == []
        assert step(lambda: e.set("d", 0)) == [("Failure", 1)]
        assert step(lambda: e.set("d", 0)) == []  # the same value: nothing failed again
        assert step(lambda: e.set("other", 2)) == [("Failure", 2)]
        assert step(lambda: e.set("d", 5)) == [("int", 2)]
        assert step(lambda: e.set("d", 3)) == [("int", 2)]  # cut off: shown is not called
        assert shown == ["ok", "failed", "ok"]
        assert e.explain("status").changed == ["scaled"]

    def test_a_catch_node_is_reported_by_its_own_outcome(self, e: Engine) -> None:
        e.reactive("safe", ["scaled"], if_error(None), catch=True)
        e.stabilize()
        e.set("d", 0)
        update = e.stabilize()
        assert (update.failed, update.changed) == (["ratio", "scaled"], ["d", "safe"])
        e.set("d", 10)  # safe was None, is 2 now
        update = e.stabilize()
        assert (update.changed, update.cut_off) == (["d", "ratio", "scaled", "safe"], [])

    def test_watched(self, e: Engine) -> None:
        e.reactive("safe", ["scaled"], if_error(-1), catch=True)
        e.stabilize()
        seen: list[object] = []
        e.watch("safe", seen.append, on_error=seen.append)
        e.set("d", 0)
        e.stabilize()
        e.set("d", 1)
        e.stabilize()
        assert seen == [-1, 20]


@pytest.mark.parametrize(
    ("deps", "origin"),
    [
        (["fine", "first", "second"], "first"),
        (["fine", "second", "first"], "second"),
        (["second", "fine", "second", "first"], "second"),
    ],
)
def test_without_catch_the_first_failed_dependency_decides(
    make: type[Engine], deps: list[str], origin: str
) -> None:
    e = make()
    e.input("a", 0)
    e.reactive("fine", ["a"], lambda a: a)
    e.reactive("first", ["a"], lambda a: 1 // a)
    e.reactive("second", ["a"], lambda a: [][a])
    calls: list[object] = []
    e.view("v", deps, lambda *args: calls.append(args))
    assert e.stabilize().failed == ["first", "second", "v"]
    with pytest.raises(NodeError) as info:
        e["v"]
    assert (info.value.node, info.value.origin) == ("v", origin)
    assert calls == []
