#include "pdfops/check.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <qpdf/QPDF.hh>

#include "base/text.h"
#include "pdfops/qpdf_support.h"
#include "pdfops/writer.h"

namespace verdok::pdfops {

namespace {

constexpr size_t kShortLimit = 160;
// More threads than this would mostly wait for the disk and hold more documents in memory.
constexpr size_t kMaxCheckThreads = 4;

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
                                             const std::vector<std::string>& names,
                                             ValidatedDocuments* validated) {
  auto nameOf = [&](size_t i) { return i < names.size() ? names[i] : detail::fileName(paths[i]); };
  const size_t count = paths.size();
  std::vector<std::optional<Result<std::string>>> outcomes(count);
  std::vector<ValidatedDocuments> docs(validated ? count : 0);

  // Files are independent, so with more than one processor several are checked at once. They
  // are taken in order, and none after a refused one is started, so the answer is the same as
  // checking one after the other: the first refusal in upload order, or every note.
  unsigned workers = std::min<size_t>({count, std::max(1u, std::thread::hardware_concurrency()),
                                       kMaxCheckThreads});
  std::atomic<size_t> next{0};
  std::atomic<size_t> stopAt{count};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < stopAt.load();) {
      outcomes[i] = preparePDF(ctx, paths[i], nameOf(i), validated ? &docs[i] : nullptr);
      if (!*outcomes[i]) {
        for (size_t seen = stopAt.load(); i < seen && !stopAt.compare_exchange_weak(seen, i);) {
        }
      }
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads there are do the work
    }
  }
  work();
  for (auto& t : helpers) t.join();

  std::vector<std::string> notes;
  for (size_t i = 0; i < count; ++i) {
    if (!outcomes[i]) break;  // after a refusal
    if (!*outcomes[i]) return fail(outcomes[i]->error());
    if (!outcomes[i]->value().empty()) notes.push_back(std::move(outcomes[i]->value()));
    if (validated) {
      if (auto doc = docs[i].take(paths[i])) validated->keep(paths[i], std::move(doc));
    }
  }
  return notes;
}

Result<std::vector<std::string>> preparePDFsWhileWorking(const Context& ctx,
                                                         const std::vector<std::string>& paths,
                                                         const std::vector<std::string>& names,
                                                         const EarlyWork& work,
                                                         std::vector<bool>& done,
                                                         ValidatedDocuments* validated) {
  const size_t count = paths.size();
  done.assign(count, false);
  if (std::thread::hardware_concurrency() < 2) return preparePDFs(ctx, paths, names, validated);

  // The work also stops once a check has failed, since its results can't be used then.
  std::atomic<bool> stop{false};
  Context working(ctx.deadline(), [&] { return stop.load() || ctx.done(); });

  std::vector<FileStamp> before(count);
  std::vector<char> succeeded(count, 0);
  std::thread worker;
  try {
    worker = std::thread([&] {
      ValidatedDocuments unchecked = ValidatedDocuments::assumingValid();
      for (size_t i = 0; i < count && !stop.load(); ++i) {
        before[i] = FileStamp::of(paths[i]);
        try {
          succeeded[i] = work(working, i, &unchecked).has_value();
        } catch (...) {
          // A failure here only means the work is done again after the check.
        }
      }
    });
  } catch (const std::system_error&) {
    return preparePDFs(ctx, paths, names, validated);
  }
  auto notes = preparePDFs(ctx, paths, names);
  if (!notes) stop.store(true);
  worker.join();
  if (!notes) return notes;
  for (size_t i = 0; i < count; ++i) {
    done[i] = succeeded[i] && before[i] == FileStamp::of(paths[i]);
  }
  return notes;
}

Result<std::string> preparePDF(const Context& ctx, const std::string& path,
                               const std::string& name, ValidatedDocuments* validated) {
  // 1. A file that validates stays as it is.
  auto first = openValidated(ctx, path);
  if (first) {
    if (validated) validated->keep(path, std::move(*first));
    return std::string();
  }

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
    if (auto doc = openValidated(ctx, fixed)) {
      if (std::rename(fixed.c_str(), path.c_str()) != 0) {
        return fail(pathError("rename", fixed, errno));
      }
      if (validated) validated->keep(path, std::move(*doc));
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
