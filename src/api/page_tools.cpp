// Split, Compress and Rotate: one output per upload (or per part), all taken back when any
// upload fails.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/replies.h"
#include "api/tool_support.h"
#include "api/tools.h"
#include "base/text.h"
#include "intake/publish.h"
#include "intake/uploads.h"
#include "intake/write.h"
#include "pdfops/check.h"
#include "pdfops/pages.h"
#include "pdfops/tools.h"
#include "platform/platform.h"

namespace verdok::api {

namespace {

// Range mode for one upload: the listed pages into one new file in the output folder.
Status extractUpload(const intake::Uploads& up, size_t i, const std::string& dir,
                     const Context& ctx, intake::publisher& pub,
                     pdfops::ValidatedDocuments* validated) {
  // 1-2. The page list, checked against the grammar.
  std::string pages = trimSpace(up.field("pages"));
  if (pages.empty()) return fail("enter the pages to extract, e.g. 1-3,5");
  auto selection = pdfops::pageSelection(pages);
  if (!selection) return fail(fmt("couldn't read page list %s", quote(pages).c_str()));
  // 3. Keep only those pages.
  std::string extract = up.staging.file(fmt("x%zu.pdf", i));
  if (auto st = pdfops::extractPages(ctx, up.paths[i], *selection, extract, validated); !st)
    return fail(Error::wrap("extract from " + quote(up.names[i]) + " failed: %w", st.error()));
  // 4-5. Publish under a name that says which pages; an empty extract is refused there.
  std::string label;
  for (char c : pages) {
    if (c == ',') label += '_';
    else if (c != ' ') label += c;
  }
  auto dst = intake::uniquePath(dir, intake::baseName(up.names[i]) + " - pages " + label + ".pdf");
  if (!dst) return fail(dst.error());
  if (auto added = pub.add(extract, *dst); !added) return fail(added.error());
  return {};
}

// Every-N mode for one upload: parts of `span` pages in a new subfolder. Returns the subfolder.
Result<std::string> splitUpload(const intake::Uploads& up, size_t i, const std::string& dir,
                                const Context& ctx, intake::publisher& pub,
                                pdfops::ValidatedDocuments* validated) {
  namespace fs = std::filesystem;
  // 1-3. The span, at least 1, and a folder of the staging folder for the parts.
  long long span = std::max(parseInteger(up.field("span")), 1LL);
  std::string folder = up.staging.file(fmt("split%zu", i));
  if (auto st = platform::makeFolders(folder, 0755); !st) return fail(st.error());
  // 4. Split.
  if (auto st = pdfops::splitPDF(ctx, up.paths[i], span, folder, validated); !st)
    return fail(Error::wrap("split of " + quote(up.names[i]) + " failed: %w", st.error()));
  // 5-6. The parts, in byte order of their names (so page 10 comes before page 2).
  std::vector<std::string> parts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".pdf") parts.push_back(e.path().string());
  }
  if (parts.empty()) return fail(fmt("split of %s produced no files", quote(up.names[i]).c_str()));
  std::sort(parts.begin(), parts.end());
  // 7. A new subfolder for this upload's parts.
  std::string b = intake::baseName(up.names[i]);
  auto subName = intake::uniquePath(dir, b + " - split");
  if (!subName) return fail(subName.error());
  auto sub = pub.mkdir(*subName);
  if (!sub) return fail(sub.error());
  // 8. Each part under its page label.
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& part : parts) {
    std::string stem = fs::path(part).stem().string();
    std::string label = stem.substr(stem.rfind('_') + 1);
    auto dst = intake::uniquePath(*sub, b + " - page " + label + ".pdf");
    if (!dst) return fail(dst.error());
    moves.emplace_back(part, *dst);
  }
  if (auto added = pub.addAll(moves); !added) return fail(added.error());
  return *sub;
}

}  // namespace

void handleSplit(Response& res, Request& req) {
  // 1-2. Stage the uploads; the staging folder goes with `up` on every way out.
  auto up = intake::saveUploads(req.body());
  if (!up) return jsonErr(res, up.error());
  // 3. The conversion context.
  auto ctx = intake::convCtx(req.goneProbe());
  // 4. Check and where possible repair every file.
  // The checked documents stay open for the work that follows.
  pdfops::ValidatedDocuments validated;
  auto repairs = pdfops::preparePDFs(*ctx, up->paths, up->names, &validated);
  if (!repairs) return jsonErr(res, repairs.error());
  // 5. Output folder, mode, publisher; a failure below takes back everything published.
  std::string dir = intake::targetDir(up->fields, req.query);
  bool range = up->field("mode") == "range";
  Publishing publishing;
  std::string replyDir = dir;
  // 6. Each upload in turn.
  for (size_t i = 0; i < up->paths.size(); ++i) {
    if (range) {
      if (auto st = extractUpload(*up, i, dir, *ctx, publishing.pub, &validated); !st) return jsonErr(res, st.error());
    } else {
      auto sub = splitUpload(*up, i, dir, *ctx, publishing.pub, &validated);
      if (!sub) return jsonErr(res, sub.error());
      if (up->paths.size() == 1) replyDir = *sub;
    }
  }
  // 7. Answer.
  publishing.keep();
  const auto& files = publishing.pub.paths();
  jsonOut(res, result{files, replyDir, withRepairNotes(fmt("%zu file(s) created", files.size()), *repairs)});
}

void handleCompress(Response& res, Request& req) {
  // 1-2. Stage the uploads.
  auto up = intake::saveUploads(req.body());
  if (!up) return jsonErr(res, up.error());
  // 3. The conversion context.
  auto ctx = intake::convCtx(req.goneProbe());
  // 4. Check and where possible repair every file; the optimising may start meanwhile, and
  // counts for each file that passes the check as it was.
  auto optimisedPath = [&](size_t i) { return up->staging.file(fmt("c%zu.pdf", i)); };
  auto optimise = [&](const Context& c, size_t i, pdfops::ValidatedDocuments* docs) {
    return pdfops::optimisePDF(c, up->paths[i], optimisedPath(i), docs);
  };
  std::vector<bool> optimisedEarly;
  pdfops::ValidatedDocuments validated;
  auto repairs =
      pdfops::preparePDFsWhileWorking(*ctx, up->paths, up->names, optimise, optimisedEarly, &validated);
  if (!repairs) return jsonErr(res, repairs.error());
  // 5. Output folder and publisher.
  std::string dir = intake::targetDir(up->fields, req.query);
  Publishing publishing;
  long long totalBefore = 0, totalAfter = 0;
  // 6. Each upload: optimise, keep the smaller file, publish it.
  for (size_t i = 0; i < up->paths.size(); ++i) {
    std::string optimised = optimisedPath(i);
    if (!optimisedEarly[i]) {
      if (auto st = optimise(*ctx, i, &validated); !st)
        return jsonErr(res, Error::wrap("compressing " + quote(up->names[i]) + " failed: %w", st.error()));
    }
    long long before = intake::fileSize(up->paths[i]);
    long long after = intake::fileSize(optimised);
    const std::string& chosen = after < before ? optimised : up->paths[i];
    auto dst = intake::uniquePath(dir, intake::baseName(up->names[i]) + " - compressed.pdf");
    if (!dst) return jsonErr(res, dst.error());
    if (auto added = publishing.pub.add(chosen, *dst); !added) return jsonErr(res, added.error());
    totalBefore += before;
    totalAfter += std::min(after, before);
  }
  // 7. Answer, with both totals and the saving.
  publishing.keep();
  jsonOut(res, result{publishing.pub.paths(), dir, withRepairNotes(compressNote(totalBefore, totalAfter), *repairs)});
}

void handleRotate(Response& res, Request& req) {
  // 1-2. Stage the uploads.
  auto up = intake::saveUploads(req.body());
  if (!up) return jsonErr(res, up.error());
  // 3. The angle: a multiple of 90 other than 0 as it is, anything else a quarter turn.
  long long angle = parseInteger(up->field("degrees"));
  if (angle == 0 || angle % 90 != 0) angle = 90;
  // 4. The page list, tested before any file is; empty means every page.
  std::string pages = trimSpace(up->field("pages"));
  std::optional<pdfops::PageSelection> selection;
  if (!pages.empty()) {
    auto parsed = pdfops::pageSelection(pages);
    if (!parsed) return jsonErr(res, Error(fmt("couldn't read page list %s", quote(pages).c_str())));
    selection = std::move(*parsed);
  }
  // 5. The conversion context.
  auto ctx = intake::convCtx(req.goneProbe());
  // 6. Check and where possible repair every file; the turning may start meanwhile, and counts
  // for each file that passes the check as it was.
  auto rotatedPath = [&](size_t i) { return up->staging.file(fmt("r%zu.pdf", i)); };
  auto rotate = [&](const Context& c, size_t i, pdfops::ValidatedDocuments* docs) {
    return pdfops::rotatePDF(c, up->paths[i], selection ? &*selection : nullptr, angle, rotatedPath(i), docs);
  };
  std::vector<bool> rotatedEarly;
  pdfops::ValidatedDocuments validated;
  auto repairs =
      pdfops::preparePDFsWhileWorking(*ctx, up->paths, up->names, rotate, rotatedEarly, &validated);
  if (!repairs) return jsonErr(res, repairs.error());
  // 7. Output folder and publisher.
  std::string dir = intake::targetDir(up->fields, req.query);
  Publishing publishing;
  // 8. Each upload: rotate, publish.
  for (size_t i = 0; i < up->paths.size(); ++i) {
    if (!rotatedEarly[i]) {
      if (auto st = rotate(*ctx, i, &validated); !st)
        return jsonErr(res, Error::wrap("rotating " + quote(up->names[i]) + " failed: %w", st.error()));
    }
    auto dst = intake::uniquePath(dir, intake::baseName(up->names[i]) + " - rotated.pdf");
    if (!dst) return jsonErr(res, dst.error());
    if (auto added = publishing.pub.add(rotatedPath(i), *dst); !added) return jsonErr(res, added.error());
  }
  // 9. Answer.
  publishing.keep();
  jsonOut(res, result{publishing.pub.paths(), dir, withRepairNotes(fmt("rotated %lld\u00b0", angle), *repairs)});
}

}  // namespace verdok::api
