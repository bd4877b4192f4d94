#pragma once
// The memory of the command-line scan.

#include <cstddef>
#include <cstdint>

namespace velunor::app {

// From now on the memory the process frees is kept for what it allocates next: one heap for all
// threads, nothing mapped on its own and nothing given back to the system before the process
// ends. Every read of a picture allocates and frees buffers as large as the picture (the readers'
// black-and-white and inverted copies), on whichever thread of the pool runs it; given back and
// taken again, or kept in the heap of another thread, each of their 4 KiB pages costs a fault on
// first touch, which on a 36-megapixel picture took a fifth of the reading. The command line
// scans one picture and ends, so nothing is held for long. Called before the pool's threads
// start.
void keep_freed_memory();

// What a scan of a picture of `width` × `height` pixels holds at most: the colour picture (unless
// `with_picture` is false: it is already held) and the plain road's reads under way on it (or on
// the enlarged copy of a small picture), as many as the pool runs at once and no more than the
// road lets run at once (scan/read/decoder.cpp); at most 1.5 GiB.
std::size_t scan_memory_reserve(uint32_t width, uint32_t height, bool with_picture = true);

// Grows the heap up front by `bytes` (within a quarter of a limit on the process's addresses or
// data) in memory the kernel is asked to back with 2 MiB pages: a fault per 2 MiB instead of per
// 4 KiB for what the scan allocates next (a 36-megapixel picture and its reads took a quarter
// less time). Untouched, that memory takes only addresses where the kernel overcommits
// (vm.overcommit_memory 0 or 1); under strict accounting (2) all of it is committed, which is why
// it is sized to the picture: it is what the scan takes anyway. When it cannot be had the heap
// grows as the scan needs, in small pages. The bytes the heap was grown by; 0 when it was not.
std::size_t reserve_scan_memory(std::size_t bytes);

} // namespace velunor::app
