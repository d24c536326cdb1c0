// Folding of duplicate resources, part of the optimisation every operation applies before
// writing.
#pragma once

#include "base/context.h"
#include "base/error.h"

class QPDF;

namespace verdok::pdfops {

// Makes every page (and form XObject) that uses a font or image stored more than once in `doc`
// use one shared copy; the other copies are left unreferenced, so they aren't written. Two fonts
// or images are the same when their dictionaries (without Length) and everything they refer to
// are equal, streams compared by their raw data. Nothing else is merged.
Status foldDuplicates(const Context& ctx, QPDF& doc);

}  // namespace verdok::pdfops
