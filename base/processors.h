// Processors: how many this process may run its threads on.
#pragma once

namespace base {

// The processors of this process's affinity mask, bounded by its cgroup's CPU quota; at least 1.
int UsableProcessors();

}  // namespace base
