"""What a `stabilize()` reports: every visit since the last report (its own walk, reads,
interrupted walks), merged node by node; and its ``progress`` callback."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any

import pytest

from tavik import Engine, NodeError, Update

LISTS = ("schedule", "computed", "changed", "cut_off", "reused", "failed")


class Interrupt(KeyboardInterrupt):
    pass


class Stop:
    """Raises `Interrupt` from the node function it wraps while armed (once)."""

    def __init__(self) -> None:
        self.armed = False

    def __call__(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        def stopping(*args: Any) -> Any:
            if self.armed:
                self.armed = False
                raise Interrupt
            return fn(*args)

        return stopping


def lists(update: Update) -> dict[str, list[str]]:
    return {name: getattr(update, name) for name in LISTS}


def report(**given: list[str]) -> dict[str, list[str]]:
    """The lists of a report: those given, the others empty."""
    return {name: given.get(name, []) for name in LISTS}


@pytest.fixture
def stop() -> Stop:
    return Stop()


@pytest.fixture
def e(make: type[Engine], stop: Stop) -> Engine:
    """a -> b = a // 10 -> c = 10 // b (fails for a < 10; ``stop`` interrupts it), and apart
    k -> m = k + 1; evaluated, its report taken."""
    e = make()
    e.input("a", 10)
    e.reactive("b", ["a"], lambda a: a // 10)
    e.view("c", ["b"], stop(lambda b: 10 // b))
    e.input("k", 0)
    e.reactive("m", ["k"], lambda k: k + 1)
    e.stabilize()
    return e


def read(e: Engine, node: str) -> None:
    try:
        e[node]
    except NodeError:
        pass


def interrupted(call: Callable[[], object]) -> None:
    with pytest.raises(Interrupt):
        call()


def changed_in_a_read_cut_off_after(e: Engine, stop: Stop) -> None:
    e.set("a", 20)
    read(e, "b")
    e.set("a", 25)


def cut_off_in_a_read(e: Engine, stop: Stop) -> None:
    e.set("a", 15)
    read(e, "c")


def cut_off_twice(e: Engine, stop: Stop) -> None:
    e.set("a", 15)
    read(e, "b")
    e.set("a", 16)


def failed_in_a_read_recovered_after(e: Engine, stop: Stop) -> None:
    e.set("a", 5)
    read(e, "c")
    e.set("a", 10)


def changed_in_a_read_failed_after(e: Engine, stop: Stop) -> None:
    e.set("a", 20)
    read(e, "c")
    e.set("a", 5)


def interrupted_stabilize(e: Engine, stop: Stop) -> None:
    e.set("a", 20)
    stop.armed = True
    interrupted(e.stabilize)
    e.set("k", 1)


def interrupted_read(e: Engine, stop: Stop) -> None:
    e.set("a", 20)
    stop.armed = True
    interrupted(lambda: e["c"])


def removed_since(e: Engine, stop: Stop) -> None:
    e.set_many({"a": 20, "k": 1})
    read(e, "m")
    e.remove("m")


def removed_and_defined_again(e: Engine, stop: Stop) -> None:
    e.set("k", 1)
    read(e, "m")
    e.remove("m")
    e.input("m", 5)  # a new node: nothing of the old one is told


def input_set_to_its_value(e: Engine, stop: Stop) -> None:
    e.set("k", 0)
    read(e, "m")


def input_changed_then_unchanged(e: Engine, stop: Stop) -> None:
    e.set("k", 1)
    read(e, "m")
    e.set("k", 1)


def moved_since(e: Engine, stop: Stop) -> None:
    e.set("k", 1)
    read(e, "m")
    e.redefine("b", deps=["a", "m"], fn=lambda a, m: a // 10)  # b and c now after m
    assert e.nodes() == ["a", "k", "m", "b", "c"]


WINDOWS: list[tuple[Callable[[Engine, Stop], None], dict[str, list[str]]]] = [
    (
        changed_in_a_read_cut_off_after,
        report(schedule=["a", "b", "c"], computed=["b", "c"], changed=["a", "b", "c"]),
    ),
    (
        cut_off_in_a_read,
        report(schedule=["a", "b"], computed=["b"], changed=["a"], cut_off=["b"]),
    ),
    (cut_off_twice, report(schedule=["a", "b"], computed=["b"], changed=["a"], cut_off=["b"])),
    (
        failed_in_a_read_recovered_after,
        report(schedule=["a", "b", "c"], computed=["b", "c"], changed=["a", "b", "c"]),
    ),
    (
        changed_in_a_read_failed_after,
        report(schedule=["a", "b", "c"], computed=["b", "c"], changed=["a", "b"], failed=["c"]),
    ),
    (
        interrupted_stabilize,
        report(
            schedule=["a", "b", "c", "k", "m"],
            computed=["b", "c", "m"],
            changed=["a", "b", "c", "k", "m"],
        ),
    ),
    (
        interrupted_read,
        report(schedule=["a", "b", "c"], computed=["b", "c"], changed=["a", "b", "c"]),
    ),
    (
        removed_since,
        report(schedule=["a", "b", "c", "k"], computed=["b", "c"], changed=["a", "b", "c", "k"]),
    ),
    (removed_and_defined_again, report(schedule=["k", "m"], changed=["k", "m"])),
    (input_set_to_its_value, report(schedule=["k"])),
    (input_changed_then_unchanged, report(schedule=["k", "m"], computed=["m"], changed=["k", "m"])),
    (
        moved_since,
        report(schedule=["k", "m", "b"], computed=["m", "b"], changed=["k", "m"], cut_off=["b"]),
    ),
]


@pytest.mark.parametrize(
    ("steps", "expected"), WINDOWS, ids=[steps.__name__ for steps, _ in WINDOWS]
)
def test_the_report_of_everything_since_the_last_one(
    e: Engine,
    stop: Stop,
    steps: Callable[[Engine, Stop], None],
    expected: dict[str, list[str]],
) -> None:
    steps(e, stop)
    assert lists(e.stabilize()) == expected
    assert lists(e.stabilize()) == report()


def test_a_report_taken_keeps_nothing_of_the_walks_before(e: Engine) -> None:
    e.set("a", 20)
    read(e, "c")
    assert lists(e.stabilize()) == report(
        schedule=["a", "b", "c"], computed=["b", "c"], changed=["a", "b", "c"]
    )
    e.set("k", 3)
    read(e, "m")
    e.set("a", 30)
    assert lists(e.stabilize()) == report(
        schedule=["a", "b", "c", "k", "m"],
        computed=["b", "c", "m"],
        changed=["a", "b", "c", "k", "m"],
    )


class Progress:
    """Records the calls of a progress callback; raises ``error`` at call number ``at``."""

    def __init__(self, error: BaseException | None = None, at: int | None = None) -> None:
        self.calls: list[tuple[int, int]] = []
        self.error = error
        self.at = at

    def __call__(self, done: int, seen: int) -> None:
        self.calls.append((done, seen))
        if self.error is not None and (self.at is None or len(self.calls) == self.at):
            raise self.error


class TestProgress:
    @pytest.mark.parametrize(
        ("before", "final"),
        [
            (lambda e: None, (0, 0)),
            (lambda e: e.set("a", 20), (3, 3)),
            (lambda e: (e.set("a", 20), e["b"]), (1, 1)),  # c only: the read visited a and b
            (lambda e: e.invalidate("a", "m"), (3, 3)),  # a, b (cut off) and m
        ],
        ids=["nothing to do", "a change", "after a read", "invalidated"],
    )
    def test_called_at_the_end_with_the_visits_of_the_call(
        self, e: Engine, before: Callable[[Engine], object], final: tuple[int, int]
    ) -> None:
        before(e)
        progress = Progress()
        e.stabilize(progress=progress)
        assert progress.calls[-1] == final
        assert progress.calls == sorted(progress.calls)
        assert all(done <= seen for done, seen in progress.calls)

    CALLS: list[tuple[str, Callable[[Engine], object]]] = [
        ("set", lambda e: e.set("a", 1)),
        ("read", lambda e: e["a"]),
        ("stabilize", lambda e: e.stabilize()),
        ("watch", lambda e: e.watch("a", print)),
        ("peek", lambda e: e.peek("a")),
        ("nodes", lambda e: e.nodes()),
        ("len", len),
    ]

    @pytest.mark.parametrize(("name", "call"), CALLS, ids=[name for name, _ in CALLS])
    def test_the_engine_is_busy_while_it_runs(
        self, e: Engine, name: str, call: Callable[[Engine], object]
    ) -> None:
        refused: list[str] = []

        def progress(done: int, seen: int) -> None:
            try:
                call(e)
            except RuntimeError as error:
                refused.append(str(error))

        e.set("a", 20)
        assert e.stabilize(progress=progress).changed == ["a", "b", "c"]
        shown = "__len__" if name == "len" else "__getitem__" if name == "read" else name
        assert refused == [
            (
                f"Engine.{shown}() called while the engine is evaluating: call it once the "
                "evaluation has returned"
            )
        ]
        assert e["a"] == 20

    @pytest.mark.parametrize(
        "error", [ValueError("no"), Interrupt()], ids=["Exception", "Interrupt"]
    )
    def test_raising_at_the_end_stops_before_the_deliveries(
        self, e: Engine, error: BaseException
    ) -> None:
        delivered: list[object] = []
        e.watch("b", delivered.append)
        e.set("a", 20)
        with pytest.raises(type(error)) as info:
            e.stabilize(progress=Progress(error))
        assert info.value is error and delivered == []
        assert e.is_current("c")  # the walk was complete
        assert lists(e.stabilize()) == report(
            schedule=["a", "b", "c"], computed=["b", "c"], changed=["a", "b", "c"]
        )
        assert delivered == [2]

    def test_raising_during_the_walk_stops_it_between_two_visits(self, make: type[Engine]) -> None:
        count = 2000
        called: list[int] = []

        def slow(i: int) -> Callable[[int], int]:
            def fn(a: int) -> int:
                until = time.perf_counter() + 0.00025
                while time.perf_counter() < until:
                    pass
                called.append(i)
                return a + i

            return fn

        e = make()
        e.input("a", 0)
        for i in range(count):
            e.reactive(f"r{i}", ["a"], slow(i))
        progress = Progress(ValueError("stop"), at=1)
        with pytest.raises(ValueError, match="^stop$"):
            e.stabilize(progress=progress)
        ((done, seen),) = progress.calls
        assert 0 < done < seen == count + 1
        assert called == list(range(done - 1))  # a, then one reactive per visit
        watched: list[object] = []
        e.watch(f"r{count - 1}", watched.append)
        progress_at_end = Progress()
        update = e.stabilize(progress=progress_at_end)
        assert update.computed == [f"r{i}" for i in range(count)]
        assert called == list(range(count))
        assert progress_at_end.calls[-1] == (count + 1 - done, count + 1 - done)
        assert all(d <= s for d, s in progress_at_end.calls)
        assert watched == [count - 1]
