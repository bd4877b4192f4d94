#pragma once
// The program's two readers as the read check's witnesses (WitnessReaders,
// scan/check/read_check.h).

#include "scan/check/read_check.h"

namespace velunor::scan {

// The multi-format reader (EAN-13 only, a single read, also inverted) and the second reader (with
// its inverted rescan), their points in pixels of the picture read. Stateless; safe to use from
// several threads at once.
const WitnessReaders &platform_witness_readers();

} // namespace velunor::scan
