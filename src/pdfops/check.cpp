#include "pdfops/check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <qpdf/QPDF.hh>

#include "base/text.h"
#include "pdfops/qpdf_support.h"
#include "pdfops/writer.h"

namespace verdok::pdfops {

namespace {

constexpr size_t kShortLimit = 160;

// What tells an encrypted file from a damaged one in a validation failure.
bool mentionsPassword(const Error& err) {
  if (is(err, ErrorKind::Password)) return true;
  std::string lower = err.message();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("password") != std::string::npos ||
         err.message().find("encrypt") != std::string::npos;
}

std::string pdfKey(std::string_view entry) { return "/" + std::string(entry); }

}  // namespace

std::span<const RepairStrategy> repairStrategies() {
  static const RepairStrategy table[] = {
      {"embedded attachments", {"AF"}, {"EmbeddedFiles", "JavaScript"}},
      {"attachments, document metadata and accessibility tags",
       {"AF", "Metadata", "StructTreeRoot", "MarkInfo", "OpenAction", "AA", "PieceInfo"},
       {"EmbeddedFiles", "JavaScript"}},
  };
  return table;
}

std::vector<std::string_view> pageEntries(const RepairStrategy& strategy) {
  if (strategy.catalogEntries.size() <= 1) return {"AF"};
  return {"AF", "StructParents", "PieceInfo", "Metadata"};
}

Result<std::vector<std::string>> preparePDFs(const Context& ctx,
                                             const std::vector<std::string>& paths,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> notes;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto note = preparePDF(ctx, paths[i], i < names.size() ? names[i] : detail::fileName(paths[i]));
    if (!note) return fail(note.error());
    if (!note->empty()) notes.push_back(std::move(*note));
  }
  return notes;
}

Result<std::string> preparePDF(const Context& ctx, const std::string& path,
                               const std::string& name) {
  // 1. A file that validates stays as it is.
  auto first = validatePDF(ctx, path);
  if (first) return std::string();

  // 2. An encrypted file can't be cured by a rewrite.
  if (mentionsPassword(first.error())) {
    return fail(
        fmt("%s is password-protected. Remove the password in your PDF reader and try again",
            quote(name).c_str()),
        ErrorKind::Password);
  }

  // 3. Try the rewrites in order; the first that validates replaces the staged file.
  std::string fixed = path + ".fixed.pdf";
  for (const RepairStrategy& strategy : repairStrategies()) {
    if (!stripPDF(ctx, path, fixed, strategy)) break;
    if (validatePDF(ctx, fixed)) {
      if (std::rename(fixed.c_str(), path.c_str()) != 0) {
        return fail(pathError("rename", fixed, errno));
      }
      return fmt("%s: %s couldn't be carried over", name.c_str(),
                 std::string(strategy.label).c_str());
    }
    std::remove(fixed.c_str());
  }

  // 4. The reason shown is that of the original file, not of a rewrite.
  return fail(fmt("%s is damaged or uses features Verdok can't process (%s)", quote(name).c_str(),
                  shortErr(first.error()).c_str()));
}

Status stripPDF(const Context& ctx, const std::string& input, const std::string& output,
                const RepairStrategy& strategy) {
  std::string context = "rewrite " + detail::fileName(input);
  if (auto st = ctx.check(); !st) return fail(detail::within(context, st.error()));
  // No validation pass: a document that parses but wouldn't validate can still be rewritten.
  auto doc = detail::openPDF(input, true);
  if (!doc) return fail(detail::within(context + ": read", doc.error()));
  try {
    QPDFObjectHandle root = (*doc)->getRoot();
    QPDFObjectHandle names = root.getKey("/Names");
    if (names.isDictionary()) {
      for (auto entry : strategy.nameEntries) names.removeKey(pdfKey(entry));
      if (names.getKeys().empty()) root.removeKey("/Names");
    }
    for (auto entry : strategy.catalogEntries) root.removeKey(pdfKey(entry));
  } catch (...) {
    return fail(detail::within(context + ": read catalog", detail::caughtError()));
  }
  stripPageEntries(ctx, **doc, strategy);
  return writePDF(ctx, **doc, output);
}

void stripPageEntries(const Context& ctx, QPDF& doc, const RepairStrategy& strategy) {
  auto entries = pageEntries(strategy);
  try {
    for (auto page : doc.getAllPages()) {
      if (ctx.done()) return;  // the write that follows reports the context's end
      if (!page.isDictionary()) continue;
      for (auto entry : entries) page.removeKey(pdfKey(entry));
    }
  } catch (...) {
    // A page tree QPDF can't walk has no pages to strip; the rewrite goes ahead without.
  }
}

std::string shortErr(const Error& err) {
  std::string m = err.message();
  size_t sep = m.rfind(": ");
  if (sep != std::string::npos && sep > 0 && m.size() - sep < kShortLimit) m = m.substr(sep + 2);
  if (m.size() <= kShortLimit) return m;
  return m.substr(0, kShortLimit) + "\u2026";
}

}  // namespace verdok::pdfops
