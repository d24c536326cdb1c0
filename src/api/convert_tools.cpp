// Images to PDF and Text to PDF: conversions whose inputs aren't PDFs.
#include <string>

#include "api/replies.h"
#include "api/tool_support.h"
#include "api/tools.h"
#include "base/text.h"
#include "convert/image.h"
#include "convert/image_pdf.h"
#include "convert/print.h"
#include "convert/text.h"
#include "intake/publish.h"
#include "intake/uploads.h"

namespace verdok::api {

void handleImagesToPDF(Response& res, Request& req) {
  // 1. Stage the uploads; the staging folder goes with `up` on every way out.
  auto up = intake::saveUploads(req.body());
  if (!up) return jsonErr(res, up.error());
  // 2. Every image recognised and sized, and turned into PNG where the PDF step needs it.
  std::vector<std::string> prepared;
  for (size_t i = 0; i < up->paths.size(); ++i) {
    auto path = convert::prepareImage(up->paths[i], up->names[i]);
    if (!path) return jsonErr(res, path.error());
    prepared.push_back(*path);
  }
  // 3. The paper: "A4" or "Letter" exactly, anything else the images' own sizes.
  std::string pageSize = up->field("pageSize");
  // 4. The conversion context.
  auto ctx = intake::convCtx(req.goneProbe());
  // 5. One page per image.
  std::string built = up->staging.file("images.pdf");
  if (auto st = convert::imagesToPDF(*ctx, prepared, pageSize, built); !st)
    return jsonErr(res, Error::wrap("couldn't convert images: %w", st.error()));
  // 6-7. Named after the first image, with the count of the others.
  std::string dir = intake::targetDir(up->fields, req.query);
  std::string name = intake::baseName(up->names[0]);
  if (up->paths.size() > 1) name += fmt(" + %zu more", up->paths.size() - 1);
  auto dst = intake::uniquePath(dir, name + ".pdf");
  if (!dst) return jsonErr(res, dst.error());
  // 8. Publish.
  intake::publisher pub;
  if (auto added = pub.add(built, *dst); !added) return jsonErr(res, added.error());
  // 9. Answer.
  jsonOut(res, result{pub.paths(), dir, fmt("%zu image(s) \u2192 1 PDF", up->paths.size())});
}

void handleTextToPDF(Response& res, Request& req) {
  // 1. Stage the uploads.
  auto up = intake::saveUploads(req.body());
  if (!up) return jsonErr(res, up.error());
  // 2. The print engine.
  auto browser = convert::requireBrowser();
  if (!browser) return jsonErr(res, browser.error());
  // 3. Font and size.
  convert::TextOptions options{*browser, convert::fontFamily(up->field("font")),
                               convert::parseFontSize(up->field("fontSize")),
                               up->staging.file("profile")};
  // 4. The conversion context, the output folder, and publishing taken back on any failure.
  auto ctx = intake::convCtx(req.goneProbe());
  std::string dir = intake::targetDir(up->fields, req.query);
  Publishing publishing;
  int western = 0;
  // 5. Each file: decode, lay out, print, publish.
  for (size_t i = 0; i < up->paths.size(); ++i) {
    std::string title = intake::baseName(up->names[i]);
    std::string pdf = up->staging.file(fmt("t%zu.pdf", i));
    auto wasWestern = convert::textFileToPDF(*ctx, {up->paths[i], up->names[i], title},
                                             up->staging.file(fmt("t%zu.html", i)), pdf, options);
    if (!wasWestern) return jsonErr(res, wasWestern.error());
    western += *wasWestern ? 1 : 0;
    auto dst = intake::uniquePath(dir, title + ".pdf");
    if (!dst) return jsonErr(res, dst.error());
    if (auto added = publishing.pub.add(pdf, *dst); !added) return jsonErr(res, added.error());
  }
  // 6-7. Answer.
  publishing.keep();
  const auto& files = publishing.pub.paths();
  jsonOut(res, result{files, dir, convert::textNote(static_cast<int>(files.size()), western)});
}

}  // namespace verdok::api
