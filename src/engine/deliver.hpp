// Watches: the watchers of a node, and the delivery of its changes to them once an evaluation is
// done.
#pragma once

#include "engine/state.hpp"

namespace tavik::engine {

/// Adds the watcher (handle, callback, on_error) of node `i`; false with an exception set.
bool add_watcher(State& s, Index i, PyObject* handle, PyObject* callback,
                 PyObject* on_error) noexcept;
/// Removes the watcher of `i` with `handle`, if there is one; false with an exception set.
bool remove_watcher(State& s, Index i, PyObject* handle) noexcept;
/// Whether `i` has a watcher with `handle`.
bool has_watcher(const State& s, Index i, PyObject* handle) noexcept;

/// Tells the watchers of every node with an undelivered change, the node placed first first, each
/// node's in registration order: callback(value), or on_error(the node's error) for a failed
/// node; a watcher added after the node's latest change is not told of it. Callbacks may call the
/// engine; what evaluations they run is delivered by this same call. 1: all delivered. 0: all
/// delivered, and the Exceptions that callbacks raised are set (one, or an ExceptionGroup of them).
/// -1: stopped by a BaseException (set) or a lack of memory, every change not delivered still
/// undelivered, from the watcher that raised on. Delivers nothing (1) when called from a callback.
int deliver(State& s) noexcept;

}  // namespace tavik::engine
