// The one way this program writes a PDF.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

class QPDF;

namespace verdok::pdfops {

struct WriteOptions {
  // Fonts and images stored more than once become one shared copy, and the catalog's
  // PieceInfo is dropped.
  bool optimise = false;
  // Each page's resources are trimmed to those its content uses.
  bool trimResources = false;
};

// Writes `doc` as a complete new file at `path`: objects nothing references left out, the rest
// packed into object streams with a cross-reference stream; header 1.7, or 2.0 for a PDF 2.0
// document; the catalog's Version dropped; for documents below 2.0 the information dictionary
// (made when missing) gets new CreationDate and ModDate entries and this program's Producer;
// the file identifier's second element renewed (both made when there was none); no encryption.
// `doc` is changed on the way. The file appears at `path` only when the whole write succeeded.
Status writePDF(const Context& ctx, QPDF& doc, const std::string& path,
                const WriteOptions& options = {});

// The Producer entry of every written PDF, naming this program and QPDF with their versions.
std::string producer();

}  // namespace verdok::pdfops
