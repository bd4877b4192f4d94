#pragma once
// The memory of the command-line scan.

namespace velunor::app {

// From now on the memory the process frees is kept for what it allocates next: none is mapped
// on its own or given back to the system before the process ends. Every read of a picture
// allocates and frees buffers as large as the picture (the readers' black-and-white and inverted
// copies); given back and taken again, each of their 4 KiB pages costs a fault on first touch,
// which on a 36-megapixel picture took as long as the reads themselves. The command line scans
// one picture and ends, so nothing is held for long.
void keep_freed_memory();

} // namespace velunor::app
