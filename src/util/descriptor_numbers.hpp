#pragma once
// Descriptor numbers as a process sees them. The kernel hands out the lowest
// free number, so a number that one part of a process closes is the next one
// another part opens: anything that still writes to the old number writes
// into the new file or connection.

#include <span>
#include <vector>

namespace orbo::util {

// The numbers of this process's open descriptors, in increasing order: read
// from /proc/self/fd, else by asking each number below the process's limit
// (at most the first 65536). Allocates: call it only where malloc may run.
std::vector<int> open_descriptor_numbers();

// Each of `numbers` that is free now is taken by a descriptor that goes
// nowhere (/dev/null's, closed on exec), for the life of the process: what
// still uses such a number reads nothing and sends nothing anywhere, and no
// file or connection opened later gets it. Numbers in use are left alone.
void hold_free_numbers(std::span<const int> numbers);

}  // namespace orbo::util
