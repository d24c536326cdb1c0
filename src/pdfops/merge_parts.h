// The pieces of a merge that work on the catalog: bookmarks, named destinations and forms.
// Internal to the merge.
#pragma once

#include <map>
#include <qpdf/QPDF.hh>
#include <string>
#include <vector>

namespace verdok::pdfops::detail {

// The top-level items of the outline of `doc`, in order; a broken chain ends the list.
std::vector<QPDFObjectHandle> topLevelBookmarks(QPDF& doc);

// Copies `objects` of `from` into `to` in one go, returning the copies in order. Objects that
// refer to pages must be copied after those pages, so that the references follow them.
std::vector<QPDFObjectHandle> copyObjects(QPDF& to, QPDF& from,
                                          const std::vector<QPDFObjectHandle>& objects);

// One top-level bookmark of the merged outline.
struct OutlineEntry {
  std::string title;
  QPDFObjectHandle firstPage;  // null for a file without pages
  std::vector<QPDFObjectHandle> children;
  bool open = true;
};

// Replaces the outline of `doc` with one item per entry.
void buildOutline(QPDF& doc, const std::vector<OutlineEntry>& entries);

// Named destinations and the other name trees of the inputs, gathered while merging and
// written into the result's catalog at the end.
class NameJoiner {
 public:
  explicit NameJoiner(QPDF& result) : result_(result) {}

  // Adds the Dests dictionary and the Names trees of `from`, whose pages are already copied.
  // In the Dests dictionary a later entry replaces an earlier one of the same name. In the name
  // trees a later entry whose name is taken is added under a new name ending in
  // "-`fileNumber`", so that no file loses a destination or an attachment; the returned map
  // holds the renamed destinations, for `renameDestinations`.
  std::map<std::string, std::string> add(QPDF& from, int fileNumber);

  // Writes the joined trees into the result's catalog.
  void finish();

 private:
  using Tree = std::map<std::string, QPDFObjectHandle>;

  Tree& tree(const std::string& key);

  QPDF& result_;
  std::map<std::string, Tree> trees_;  // by Names key; only trees a later file added to
};

// Points the links (annotations of `pages`) and `bookmarks` (with their descendants) that go to
// a renamed named destination at its new name.
void renameDestinations(const std::vector<QPDFObjectHandle>& pages,
                        const std::vector<QPDFObjectHandle>& bookmarks,
                        const std::map<std::string, std::string>& renamed);

// Takes a source page's annotations off it, to be copied after all pages with
// `carryAnnotations` (a link copied before the page it points to would lose its target), and
// drops its key into the source's structure tree, which isn't carried over. Returns the
// annotations that are dictionaries, in order.
std::vector<QPDFObjectHandle> detachAnnotations(QPDFObjectHandle page);

// Carries the form of `from` into `result`, given the source's annotations of each page
// (already copied pages in `pages`). Annotations of every page are copied onto the copied pages.
// See mergePDFs for how fields are arranged.
void carryAnnotations(QPDF& result, QPDF& from, const std::vector<QPDFObjectHandle>& pages,
                      const std::vector<std::vector<QPDFObjectHandle>>& annots);

}  // namespace verdok::pdfops::detail
