#pragma once
// What one witness of a read says of it, and the verdict on the read.

namespace velunor::scan {

enum class Opinion {
  Abstains,   // cannot tell: nothing read there, or the bars too blurred or too small
  Agrees,     // the same text
  Contradicts // another text of the same code
};

} // namespace velunor::scan
