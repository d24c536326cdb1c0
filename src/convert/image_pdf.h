// Images to PDF: one new PDF with one page per image.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace verdok::convert {

// Builds one new PDF at `outPath` with one page per image of `preparedPaths`, in order. Every
// path must be a JPEG or PNG, as `prepareImage` returns them.
//
// `pageSize` is the request's "pageSize" value: exactly "A4" (595 × 842 points) or "Letter"
// (612 × 792) put each image on a portrait page of that paper, scaled proportionally to 92 % of
// the page in its limiting direction and centred; any other value ("fit", "a4", empty) makes
// each page the image's own size, one point per pixel, filled by the image.
//
// Images are never resampled. JPEG data goes in unchanged; a PNG without transparency or
// interlacing keeps its compressed data; other PNGs are decoded once and stored without loss,
// their alpha as a soft mask. Before reading an image's data the step refuses, naming the
// image by its position from 1 ("image 2 ..."), a file larger than 536,870,912 bytes, more
// than 100,000,000 pixels, or decoded pixels (4 bytes each, 8 at 16 bits a channel) above
// 536,870,912 bytes. The context is checked between images, and the writer stops when it ends.
//
// The document is written through pdfops::writePDF; nothing appears at `outPath` unless the
// whole PDF was built. The caller words a failure as "couldn't convert images: %w".
Status imagesToPDF(const Context& ctx, const std::vector<std::string>& preparedPaths,
                   const std::string& pageSize, const std::string& outPath);

}  // namespace verdok::convert
