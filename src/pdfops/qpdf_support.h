// Plumbing shared by the pdfops files that talk to QPDF: opening documents, turning QPDF's
// exceptions into errors at the library's edge, and stopping QPDF's long loops when the context
// ends. Not part of the subsystem's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <qpdf/QPDF.hh>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace verdok::pdfops::detail {

// Thrown from inside QPDF callbacks (where an error can't be returned) to abandon the work;
// `caughtError` turns it back into its error.
struct Stopped {
  Error error;
};

// Throws `Stopped` when the context has ended; for use inside QPDF callbacks.
void throwIfDone(const Context& ctx);

// The error for the exception being handled; call only inside a catch block. A QPDF password
// failure becomes an error of kind Password; other QPDF failures keep only QPDF's reason, without
// the file name and offset it prefixes, since callers name the file themselves.
Error caughtError();

// "context: cause", keeping the cause's kind and chain.
Error within(std::string_view context, const Error& cause);

// The final element of a path; files are named this way in messages ("001.pdf").
std::string fileName(const std::string& path);

// A key for sets and maps of indirect objects.
inline std::uint64_t objKey(QPDFObjGen og) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(og.getObj())) << 32) |
         static_cast<std::uint32_t>(og.getGen());
}

// True for a document of PDF 2.0 or later, by its header or its catalog's Version entry.
bool isPDF2(QPDF& doc);

// Opens the PDF at `path` with QPDF, warnings kept out of standard error. With `recover`, damage
// that QPDF can repair (a broken cross-reference table, wrong stream lengths) only warns;
// without it such damage fails. The error carries only the reason.
Result<std::unique_ptr<QPDF>> openPDF(const std::string& path, bool recover);

}  // namespace verdok::pdfops::detail
