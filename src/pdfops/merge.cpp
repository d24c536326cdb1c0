#include "pdfops/merge.h"

#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "base/text.h"
#include "pdfops/merge_parts.h"
#include "pdfops/qpdf_support.h"
#include "pdfops/validate.h"
#include "pdfops/writer.h"

namespace verdok::pdfops {

namespace {

using detail::OutlineEntry;

// Appends every page of `from` to `result` and returns the copies. Each page's annotations are
// held back in `annots` rather than copied with it (see detachAnnotations).
std::vector<QPDFObjectHandle> copyPages(const Context& ctx, QPDF& result, QPDF& from,
                                        std::vector<std::vector<QPDFObjectHandle>>& annots) {
  QPDFPageDocumentHelper pages(result);
  std::vector<QPDFObjectHandle> copies;
  std::vector<QPDFObjectHandle> sources = from.getAllPages();
  copies.reserve(sources.size());
  annots.resize(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    detail::throwIfDone(ctx);
    QPDFObjectHandle page = sources[i];
    annots[i] = detail::detachAnnotations(page);
    pages.addPage(QPDFPageObjectHelper(page), false);
    copies.push_back(result.getAllPages().back());
  }
  return copies;
}

}  // namespace

Status mergePDFs(const Context& ctx, const std::vector<std::string>& paths,
                 const std::vector<std::string>& titles, const std::string& out,
                 ValidatedDocuments* validated) {
  if (paths.empty()) return fail("there are no files to merge");
  auto title = [&](size_t i) { return i < titles.size() ? titles[i] : detail::fileName(paths[i]); };

  auto base = openValidated(ctx, paths[0], Validation::Relaxed, validated);
  if (!base) return fail(base.error());
  QPDF& result = **base;
  // Streams copied from the other files are read from them when the result is written.
  std::vector<std::unique_ptr<QPDF>> inputs;
  std::string current = detail::fileName(paths[0]);
  try {
    bool basePDF2 = detail::isPDF2(result);
    std::vector<OutlineEntry> outline;
    const auto& basePages = result.getAllPages();
    outline.push_back({title(0),
                       basePages.empty() ? QPDFObjectHandle::newNull() : basePages.front(),
                       detail::topLevelBookmarks(result), false});
    detail::NameJoiner names(result);

    for (size_t i = 1; i < paths.size(); ++i) {
      current = detail::fileName(paths[i]);
      auto doc = openValidated(ctx, paths[i], Validation::Relaxed, validated);
      if (!doc) return fail(doc.error());
      QPDF& from = **doc;
      if (!basePDF2 && detail::isPDF2(from)) {
        return fail(fmt("%s: PDF 2.0 is not supported for this operation", current.c_str()));
      }
      std::vector<std::vector<QPDFObjectHandle>> annots;
      auto pages = copyPages(ctx, result, from, annots);
      detail::carryAnnotations(result, from, pages, annots);
      auto bookmarks = detail::copyObjects(result, from, detail::topLevelBookmarks(from));
      detail::renameDestinations(pages, bookmarks, names.add(from, static_cast<int>(i) + 1));
      outline.push_back({title(i), pages.empty() ? QPDFObjectHandle::newNull() : pages.front(),
                         std::move(bookmarks), true});
      inputs.push_back(std::move(*doc));
    }

    current = detail::fileName(out);
    detail::buildOutline(result, outline);
    names.finish();
  } catch (...) {
    return fail(detail::within("merge " + current, detail::caughtError()));
  }
  return writePDF(ctx, result, out, {.optimise = true});
}

}  // namespace verdok::pdfops
