// The single-file PDF tools: keeping some pages, cutting into parts, optimising, and turning
// pages. Each reads its input with `openValidated` (relaxed), or takes the document kept for it in
// `validated`; stops when the context ends, writes through `writePDF`, and leaves no partial file
// at its output when it fails. Messages name files by their paths' final elements.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pdfops/pages.h"
#include "pdfops/validate.h"

namespace verdok::pdfops {

// Keeps only the pages of `in` that `selection` selects (page 0 aside) in a new PDF at `out`, in
// ascending order: the pages as they are, with their content, resources, annotations and the
// form fields on them; no bookmarks, and document information only as `writePDF` writes it.
// When nothing is selected, `out` is made an empty file (zero bytes) and that is a success.
Status extractPages(const Context& ctx, const std::string& in, const PageSelection& selection,
                    const std::string& out, ValidatedDocuments* validated = nullptr);

// Cuts `in` into parts of `span` pages (the last part may be shorter), each a new PDF made like
// those of `extractPages`, written into `folder` as "STEM_FIRST.pdf" for a part of one page and
// "STEM_FIRST-LAST.pdf" otherwise, STEM being the final element of `in` without a final ".pdf"
// (000.pdf gives 000_1.pdf, 000_4-6.pdf). A document without pages gives no parts. `span` must
// be at least 1. On failure the parts written so far are removed again.
Status splitPDF(const Context& ctx, const std::string& in, long long span,
                const std::string& folder, ValidatedDocuments* validated = nullptr);

// Writes an optimised copy of `in` to `out`: fonts and images stored more than once kept once,
// each page's resources trimmed to what its content uses, unreferenced objects and the catalog's
// PieceInfo dropped, the rest packed into object streams. Image data is never re-encoded.
Status optimisePDF(const Context& ctx, const std::string& in, const std::string& out,
                   ValidatedDocuments* validated = nullptr);

// Writes `in` to `out` with the pages that `selection` selects (every page when it is null)
// turned by `angle` degrees clockwise, a multiple of 90 that may be negative or above 360
// (anything else fails). A turned page gets its own Rotate entry: its rotation (its own, or
// else inherited) plus the angle, reduced to 0, 90, 180 or 270. Other pages keep theirs.
// A selection that holds page 0 fails, as no document has that page.
Status rotatePDF(const Context& ctx, const std::string& in, const PageSelection* selection,
                 long long angle, const std::string& out, ValidatedDocuments* validated = nullptr);

}  // namespace verdok::pdfops
