// Small PDFs for tests, made with QPDF, and what tests read back from PDFs.
#pragma once

#include <string>
#include <vector>

namespace verdok::test {

// A PDF of `pages` empty pages; page k (from 1) is 100 + k points wide, so a page can be told
// by its width wherever it ends up. `rotations` gives pages their own /Rotate (0 for none).
std::string makePdf(int pages, const std::vector<int>& rotations = {});

// Page numbers (the 100 + k width code) of the pages of a PDF file, in order.
std::vector<int> pageCodes(const std::string& path);
// The effective /Rotate of each page of a PDF file.
std::vector<int> pageRotations(const std::string& path);

}  // namespace verdok::test
