// The print engine: an installed Microsoft Edge, Google Chrome or Chromium, run headless once
// per HTML page to print it to PDF.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace verdok::convert {

// The sentence a text-to-PDF request fails with when no print engine is installed.
inline constexpr std::string_view kNoBrowserMessage =
    "Text to PDF uses Microsoft Edge, Google Chrome or Chromium, which wasn't found on this "
    "computer. Install one of them and try again";

// One run of the print engine may take this long at most.
inline constexpr int kPrintSeconds = 180;

// The full path of the first of microsoft-edge, microsoft-edge-stable, google-chrome,
// google-chrome-stable, chromium and chromium-browser that is an executable file on PATH, or the
// empty text when there is none.
std::string findBrowser();

// `findBrowser`, failing with `kNoBrowserMessage` when it finds nothing.
Result<std::string> requireBrowser();

// The file URL of a local path: made absolute, then every byte other than letters, digits and
// - _ . ~ $ & + , / : ; = @ written as "%XX" (upper-case hexadecimal, UTF-8 byte by byte).
std::string fileURL(std::string_view path);

// Prints the HTML page at `htmlPath` to `pdfPath` with the print engine `browser`, using
// `profileDir` as its throwaway profile. The run ends, and the engine's process group is killed,
// when `ctx` ends or after `kPrintSeconds`, whichever comes first; that fails with "the print
// engine took too long" even if a PDF was written meanwhile. Otherwise the run succeeded when a
// non-empty file is at `pdfPath`, whatever the engine's exit status; else it fails with "the
// print engine failed: %v %s", the exit status or start failure, and the last 300 bytes of the
// engine's trimmed output. Any file at `pdfPath` before the run is removed first.
Status printToPDF(const Context& ctx, const std::string& browser, const std::string& htmlPath,
                  const std::string& pdfPath, const std::string& profileDir);

}  // namespace verdok::convert
