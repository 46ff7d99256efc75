"""What an evaluation did (`Update`) and why a node was last computed (`Explanation`)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal, TypeAlias

from tavik.errors import quote, quote_all

__all__ = ["Explanation", "Reason", "Update"]

#: Why a node was computed: it was new, redefined, invalidated, or a dependency changed.
Reason: TypeAlias = Literal["new", "redefined", "invalidated", "dependencies"]


@dataclass(frozen=True, slots=True)
class Update:
    """What the engine did since the last `Update` that `Engine.stabilize` returned: the walk of
    the returning call, and those of the reads, of interrupted evaluations and of evaluations run
    by watch callbacks since. Every list holds ids in topological order, each id once; nodes
    removed since are not listed.

    Every scheduled node that is not an input is in exactly one of ``changed``, ``cut_off``,
    ``reused`` and ``failed``.
    """

    #: Every node visited (brought up to date).
    schedule: list[str]
    #: The nodes whose function (or a source's ``read``) was called, once or more.
    computed: list[str]
    #: The nodes whose value changed at least once and whose last visit did not fail: inputs set
    #: to a new value or invalidated, computed nodes whose new value is not equal to the old one,
    #: nodes computed for the first time, and nodes that no longer fail.
    changed: list[str]
    #: Computed nodes, not changed and not failed: every new value came out equal to the old one,
    #: so their dependents were not disturbed.
    cut_off: list[str]
    #: Visited nodes, not inputs, that were never called because no dependency changed (memo hits).
    reused: list[str]
    #: The nodes whose last visit failed: their function raised, or a dependency had failed.
    failed: list[str]
    #: Wall-clock time of the `Engine.stabilize` call that returned the report.
    seconds: float


_BECAUSE: dict[Reason, str] = {
    "new": "it was new",
    "redefined": "it was redefined",
    "invalidated": "it was invalidated",
    "dependencies": "its dependencies changed",
}


@dataclass(frozen=True, slots=True)
class Explanation:
    """Why a node's most recent computation happened."""

    #: The node explained.
    node: str
    #: ``"new"``, ``"redefined"``, ``"invalidated"`` or ``"dependencies"``.
    reason: Reason
    #: The dependencies, in deps order, whose value changed between the node's previous
    #: computation and its latest one; empty unless ``reason`` is ``"dependencies"``.
    changed: list[str]

    def __str__(self) -> str:
        because = _BECAUSE[self.reason]
        if self.changed:
            because += f": {quote_all(self.changed)}"
        return f"{quote(self.node)} was computed because {because}."
