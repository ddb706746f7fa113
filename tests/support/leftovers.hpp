// What a killed test or benchmark leaves behind (CTest's timeout, SIGKILL and a crash run no
// destructors): its scratch folders, the mounts in them and the loop devices over images there.
// Each folder is marked with the process that made it; a later run takes down only what a process
// that has ended left, never a folder that is unmarked, marked by a process that still runs, or
// marked in another PID namespace. Shared by the tests and the benchmarks, so it uses no test
// framework.
#pragma once

#include <functional>
#include <string>

namespace oskavel_leftovers {

// Marks `folder` as made by this process: its id, start time and PID namespace, in an extended
// attribute. Where the filesystem keeps none, the folder stays unmarked and is never swept.
void mark_ours(const std::string& folder);

// Whether `folder` is marked by a process that has ended. One made by a process of another PID
// namespace, or not marked, never is.
bool abandoned(const std::string& folder);

// Whether `folder` is marked by a process that still runs, or by one that cannot be looked up.
bool in_use(const std::string& folder);

// Removes `path` and everything below it, without following links or entering other filesystems;
// directories left unreadable are opened up first. Whether it is gone.
bool remove_tree(const std::string& path);

// Takes down what ended processes left in the folders directly below `root` whose names begin
// "oskavel-": the mounts there, the loop devices over images there, then the folders. Only one
// sweeper works on a root at a time; one that finds another at work leaves it the folders.
// `detach` runs the detaching of the loop devices found (given as its argument), so that a caller
// can hold its own lock around it.
using Detach = std::function<void(const std::function<void()>&)>;
void take_down_abandoned(const std::string& root, const Detach& detach = {});

// Makes `folder`, a fixed name of a run, afresh: empty and marked as this process's, once what
// ended runs left beside it is taken down. It waits for a sweeper at work on its parent, so that
// no sweep that found a dead run's folder of this name takes this run's. Refused when a process
// that still runs marked it, or when it cannot be emptied (something may be mounted in it).
enum class Claim { Made, InUse, NotEmptied };
Claim claim(const std::string& folder);

}  // namespace oskavel_leftovers
