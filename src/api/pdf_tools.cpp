// Merge: PDFs joined into one.
#include <string>
#include <vector>

#include "api/replies.h"
#include "api/tool_support.h"
#include "api/tools.h"
#include "base/text.h"
#include "intake/publish.h"
#include "intake/uploads.h"
#include "pdfops/check.h"
#include "pdfops/merge.h"

namespace verdok::api {

void handleMerge(Response& res, Request& req) {
  // 1-2. Stage the uploads; the staging folder goes with `up` on every way out.
  auto up = intake::saveUploads(req.body());
  if (!up) return jsonErr(res, up.error());
  // 3. Merging needs two files at least.
  if (up->paths.size() < 2) return jsonErr(res, Error("add at least two PDFs to merge"));
  // 4. The conversion context, ended when the handler returns.
  auto ctx = intake::convCtx(req.goneProbe());
  // 5. Check and where possible repair every file.
  // The checked documents stay open for the merge.
  pdfops::ValidatedDocuments validated;
  auto repairs = pdfops::preparePDFs(*ctx, up->paths, up->names, &validated);
  if (!repairs) return jsonErr(res, repairs.error());
  // 6. Merge, in upload order; each file's bookmark carries the name the user knows it by.
  std::string merged = up->staging.file("merged.pdf");
  if (auto st = pdfops::mergePDFs(*ctx, up->paths, up->names, merged, &validated); !st)
    return jsonErr(res, Error::wrap("merge failed: %w", st.error()));
  // 7. The output folder, only now that there is something to put in it.
  std::string dir = intake::targetDir(up->fields, req.query);
  // 8. Publish under the first file's name.
  auto dst = intake::uniquePath(dir, intake::baseName(up->names[0]) + " - merged.pdf");
  if (!dst) return jsonErr(res, dst.error());
  intake::publisher pub;
  if (auto added = pub.add(merged, *dst); !added) return jsonErr(res, added.error());
  // 9. Answer.
  jsonOut(res, result{pub.paths(), dir,
                      withRepairNotes(fmt("%zu files merged", up->paths.size()), *repairs)});
}

}  // namespace verdok::api
