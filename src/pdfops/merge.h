// Joining PDFs into one.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pdfops/validate.h"

namespace verdok::pdfops {

// Joins the PDFs at `paths`, in order, into a new PDF at `out`. The first file is the base: its
// catalog, document information and viewer settings are the result's. Each file is read and
// validated (relaxed) before it is used, and is given a top-level bookmark titled `titles[i]`
// that points at its first page and holds the file's own top-level bookmarks (the first is shown
// closed, the others open). Form fields, named destinations and annotations are carried over;
// a later file's top-level fields go under a new parent field named with the number of top-level
// fields the result held before, so that equal names stay separate fields. A PDF 2.0 file after a
// base below 2.0 fails the merge. The result is optimised and written with `writePDF`; on
// failure nothing is left at `out`. Messages name files by their paths' final elements.
// Documents kept in `validated` are used without reading their files again.
Status mergePDFs(const Context& ctx, const std::vector<std::string>& paths,
                 const std::vector<std::string>& titles, const std::string& out,
                 ValidatedDocuments* validated = nullptr);

}  // namespace verdok::pdfops
