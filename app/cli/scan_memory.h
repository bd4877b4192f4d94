#pragma once
// The memory of the command-line scan.

namespace velunor::app {

// From now on the memory the process frees is kept for what it allocates next: one heap for all
// threads, nothing mapped on its own and nothing given back to the system before the process
// ends. Every read of a picture allocates and frees buffers as large as the picture (the readers'
// black-and-white and inverted copies), on whichever thread of the pool runs it; given back and
// taken again, or kept in the heap of another thread, each of their 4 KiB pages costs a fault on
// first touch, which on a 36-megapixel picture took a fifth of the reading. The command line
// scans one picture and ends, so nothing is held for long. The heap is grown up front by as much
// as a scan holds at most, in memory the kernel is asked to back with 2 MiB pages: a fault per
// 2 MiB instead of per 4 KiB (a 36-megapixel picture and its reads took a quarter less time).
void keep_freed_memory();

} // namespace velunor::app
