// Trimming of resource dictionaries, part of the optimisation of the compress operation.
#pragma once

#include "base/context.h"
#include "base/error.h"

class QPDF;

namespace verdok::pdfops {

// Removes from the resources of every page, and of every form XObject they use, the fonts,
// XObjects, graphics states, shadings and patterns that their content doesn't name. Content
// that can't be read keeps all its resources, and so do the pages and forms that use it; a
// resource named by a form or Type 3 font without resources of its own stays with its user.
// Resource dictionaries shared with other pages or forms are never changed in place: a trimmed
// one replaces the original on its page or form only.
Status trimResources(const Context& ctx, QPDF& doc);

}  // namespace verdok::pdfops
