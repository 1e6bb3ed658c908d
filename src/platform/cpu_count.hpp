#pragma once
// How many processors the calling thread may run on: its affinity mask
// (what `taskset` or a container's cpuset leaves it), not the machine's
// count. Never less than 1.

namespace qs {

unsigned usable_cpu_count();

}  // namespace qs
