// Text to PDF: reading a text file's encoding, laying the text out as a printable HTML page, and
// converting one staged text file into a PDF through the print engine.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace verdok::convert {

// --- Decoding ---------------------------------------------------------------------------------

// A text as UTF-8, and whether its bytes had to be read as Windows-1252 because they were
// neither UTF-16 with a byte-order mark nor valid UTF-8.
struct DecodedText {
  std::string text;
  bool windows1252 = false;
};

// Works out a file's encoding from its bytes and decodes it:
// - EF BB BF: the mark is dropped and the rest is tested as UTF-8 below;
// - FF FE / FE FF: UTF-16 little- / big-endian without the mark; an odd last byte is ignored
//   and every unpaired surrogate becomes U+FFFD;
// - valid UTF-8 stands as it is;
// - anything else is read byte by byte as Windows-1252, with the flag set.
// Nothing is removed or changed beyond that: NULs and control characters pass on.
DecodedText decodeText(std::string_view bytes);

// --- The page ---------------------------------------------------------------------------------

// The HTML document that prints `text` on A4 with 20 mm margins, in the CSS font-family list
// `font` at `size` points: CR LF and lone CR become LF, the title and the text are escaped, and
// the text keeps its spaces and line breaks, wraps long lines and takes each paragraph's
// direction from its first strong character.
std::string textHTML(std::string_view title, std::string_view text, std::string_view font,
                     double size);

// --- Font choices -----------------------------------------------------------------------------

// Fills the font map ("Sans", "Serif", "Mono" → CSS font-family lists). Start-up calls it once
// before serving; the map is only read afterwards, without a lock.
void fillFontMap();

// The font-family list for a "font" form value; any value that is not a key of the font map
// (the empty text included) gives the "Sans" list.
const std::string& fontFamily(std::string_view key);

// The point size for a "fontSize" form value: a decimal number from 6 to 36 inclusive,
// fractions allowed; anything else (no number, NaN, out of range) gives 11.
double parseFontSize(std::string_view value);

// --- One file ---------------------------------------------------------------------------------

// What every file of one request is converted with.
struct TextOptions {
  std::string browser;     // the print engine, from `requireBrowser` (print.h)
  std::string font;        // a font-family list, from `fontFamily`
  double size = 11;        // points, from `parseFontSize`
  std::string profileDir;  // the engine's profile folder, shared by all files of the request
};

// One staged text file.
struct TextFile {
  std::string path;        // the staged bytes
  std::string uploadName;  // the name the user gave the file; quoted in a print failure
  std::string title;       // the page's title: the upload name reduced to its stem
};

// Converts one text file to a PDF: reads it whole, decodes it, writes its page to `htmlPath`
// and prints that page to `pdfPath` under `ctx`. Returns whether the file was read as
// Windows-1252. Fails with the system's message when the file can't be read or the page can't
// be written, and with "couldn't convert %q: %w" (upload name, print engine error) when
// printing fails or takes too long. The caller owns both paths and removes them.
Result<bool> textFileToPDF(const Context& ctx, const TextFile& file, const std::string& htmlPath,
                           const std::string& pdfPath, const TextOptions& options);

// The note of a text-to-PDF result: "%d text file(s) converted", followed by the sentence about
// files that weren't UTF-8 when `windows1252` is not zero.
std::string textNote(int converted, int windows1252);

}  // namespace verdok::convert
