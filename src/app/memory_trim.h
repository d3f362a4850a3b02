#pragma once
// Gives the memory that connections freed back to the system once they have
// left. glibc keeps what the connection tasks and I/O threads free in its
// arenas (up to eight per core), where it stays resident after a wave of
// peers has gone, and keeps the stacks of the tasks that ended; a trim
// returns the free pages of every arena and the stacks beyond glibc's cache.
// It holds each arena's lock while it walks it, so it runs from a
// housekeeping task of its own, never on an I/O thread or per request, and
// only when many connections have gone.
#include <cstdint>

#include "base/time.h"

namespace ephgate::app {

struct MemoryTrimPolicy {
  Duration minGap = 10 * Second;  // at most one trim in this time
  int64_t minDrop = 256;          // connections fewer than the most since the last trim
};

// Whether to trim now: the live connections have fallen since the last trim
// from their most (peakSinceTrim) by at least minDrop and by at least a
// quarter of that most, they have stopped falling (no fewer than a tick ago,
// liveBefore: a wave still leaving is trimmed once it has left, not half-way
// with a rest too small for another trim), and the last trim is minGap ago or
// longer.
bool TrimDue(const MemoryTrimPolicy& p, int64_t liveNow, int64_t liveBefore, int64_t peakSinceTrim, Duration sinceTrim);

// Starts the housekeeping task (once per process; later calls do nothing): it
// looks at the live connections (the HTTP listeners' and the WebSocket
// connections' counts) and the process's threads every tick and trims when TrimDue says so, the most
// since the last trim taken over the ticks.
void StartMemoryTrimTask(const MemoryTrimPolicy& p = {}, Duration tick = Second);

// The trims that task has done so far, and the live connections it saw at the
// last one.
struct MemoryTrimCounts {
  int64_t trims = 0;
  int64_t liveAtLast = 0;
};
MemoryTrimCounts MemoryTrims();

}  // namespace ephgate::app
