// Optimising a PDF: what makes it smaller without touching how its pages look.
#include <qpdf/QPDF.hh>

#include "pdfops/tools.h"
#include "pdfops/validate.h"
#include "pdfops/writer.h"

namespace verdok::pdfops {

Status optimisePDF(const Context& ctx, const std::string& in, const std::string& out,
                   ValidatedDocuments* validated) {
  auto doc = openValidated(ctx, in, Validation::Relaxed, validated);
  if (!doc) return fail(doc.error());
  // The writer does the work: it folds duplicates, trims resources and leaves out whatever
  // nothing refers to.
  return writePDF(ctx, **doc, out, {.optimise = true, .trimResources = true});
}

}  // namespace verdok::pdfops
