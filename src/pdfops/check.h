// The intake check of PDF tools: every staged PDF is validated before an operation touches it;
// an encrypted one is refused, a damaged one is rewritten without optional parts where that
// cures it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pdfops/validate.h"

class QPDF;

namespace verdok::pdfops {

// One way of rewriting a damaged PDF without some of its optional parts.
struct RepairStrategy {
  std::string_view label;  // what the user is told couldn't be carried over
  std::vector<std::string_view> catalogEntries;
  std::vector<std::string_view> nameEntries;  // entries of the catalog's Names dictionary
};

// The strategies, in the order they are tried: attachments alone first, then also metadata,
// accessibility tags and other extras.
std::span<const RepairStrategy> repairStrategies();

// The page dictionary entries a strategy removes: "AF" alone for a strategy that removes one
// catalog entry, also "StructParents", "PieceInfo" and "Metadata" for a broader one.
std::vector<std::string_view> pageEntries(const RepairStrategy& strategy);

// Checks each staged PDF with `preparePDF`, `names` being the upload names in parallel with
// `paths`. Returns the repair notes of the repaired files in order, or the error of the first
// file in order that is refused. Files are taken in order, several at once where there are
// processors to spare, and none is started after a refusal. With `validated`, the documents
// that pass are kept there for the operation that follows.
Result<std::vector<std::string>> preparePDFs(const Context& ctx,
                                             const std::vector<std::string>& paths,
                                             const std::vector<std::string>& names,
                                             ValidatedDocuments* validated = nullptr);

// Work on one staged PDF, given its position; it reads the file through `docs`.
using EarlyWork = std::function<Status(const Context& ctx, size_t index, ValidatedDocuments* docs)>;

// Checks the staged PDFs like `preparePDFs` and, where a second processor is free, meanwhile
// already does `work` on each staged file in order, as it is, without waiting for its check.
// On success `done[i]` tells whether file i's work is done and counts: it succeeded, and the
// file then passed the check unchanged (not repaired). The rest is the caller's to do once the
// check is through, with the documents kept in `validated` when nothing ran early. Work still
// running when a check fails is stopped; its results don't count.
Result<std::vector<std::string>> preparePDFsWhileWorking(const Context& ctx,
                                                         const std::vector<std::string>& paths,
                                                         const std::vector<std::string>& names,
                                                         const EarlyWork& work,
                                                         std::vector<bool>& done,
                                                         ValidatedDocuments* validated = nullptr);

// Checks one staged PDF: a valid one is left alone (empty note); one that needs a password is
// refused; a damaged one is replaced by the first rewrite that validates, with the note
// "NAME: LABEL couldn't be carried over"; else it is refused as damaged. With `validated`, the
// document that passed is kept there.
Result<std::string> preparePDF(const Context& ctx, const std::string& path,
                               const std::string& name, ValidatedDocuments* validated = nullptr);

// Writes the PDF at `input`, read without a validation pass, to `output` without the
// strategy's catalog, Names and page entries.
Status stripPDF(const Context& ctx, const std::string& input, const std::string& output,
                const RepairStrategy& strategy);

// Removes the strategy's page entries from every page of `doc`; pages that can't be read are
// skipped and nothing is reported.
void stripPageEntries(const Context& ctx, QPDF& doc, const RepairStrategy& strategy);

// The short form of an error for the user: the text after the message's last ": " when that
// is short, cut to 160 bytes followed by "…" when still longer.
std::string shortErr(const Error& err);

}  // namespace verdok::pdfops
