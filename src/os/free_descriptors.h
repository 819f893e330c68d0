// How close the process is to its limit on open files, for work that opens
// descriptors on several threads at once and must hold back before the
// limit is reached rather than fail at it.
#pragma once

#include <cstddef>
#include <optional>

namespace ze::os {

// How many more descriptors the process may open now: its soft limit on
// open files less the descriptors it holds below that number. Nullopt when
// either cannot be read (no /proc); 0 when there is not even one to spare
// for the count.
std::optional<std::size_t> freeDescriptors();

// Makes the process's descriptor table hold `count` descriptors (at most up
// to the soft limit) now, rather than as they are opened. Once the table is
// shared by threads, each growth waits for an RCU grace period, about 20 ms
// on a virtual machine: a process that will open many descriptors grows it
// once, before its first thread.
void reserveDescriptorTable(std::size_t count);

}  // namespace ze::os
