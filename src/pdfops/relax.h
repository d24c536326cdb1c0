// The header relaxer: run on every staged PDF at upload time.
#pragma once

#include <string>

#include "base/error.h"

namespace verdok::pdfops {

// Raises a header version of 1.0 to 1.6 to 1.7 in place by rewriting one byte: the digit after
// the first "%PDF-1." within the file's first 1,024 bytes. The file is never created, grown,
// truncated or renamed, and an unrecognised beginning leaves it alone. Fails only when the file
// can't be opened for reading and writing, the one-byte write fails, or closing it fails after
// the marker was found.
Status relaxPDFVersion(const std::string& path);

}  // namespace verdok::pdfops
