// Keeping some pages, and cutting into parts: both make new documents of pages copied from a
// source that is read and validated once.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "pdfops/fold.h"
#include "pdfops/merge_parts.h"
#include "pdfops/qpdf_support.h"
#include "pdfops/tools.h"
#include "pdfops/validate.h"
#include "pdfops/writer.h"

namespace verdok::pdfops {

namespace {

using detail::caughtError;
using detail::within;

// A document whose pages go into new documents, any number of them.
class PageSource {
 public:
  // Reads the PDF at `path`, validated unless the caller has validated the same file already;
  // a document kept in `validated` is taken from there.
  static Result<PageSource> open(const Context& ctx, const std::string& path, bool validate,
                                 ValidatedDocuments* validated = nullptr) {
    auto doc = validate ? openValidated(ctx, path, Validation::Relaxed, validated)
                        : detail::openPDF(path, /*recover=*/true);
    if (!doc) {
      return fail(validate ? doc.error() : within("open " + detail::fileName(path), doc.error()));
    }
    PageSource source(std::move(*doc));
    try {
      source.prepare(ctx);
    } catch (...) {
      return fail(within("read pages of " + detail::fileName(path), caughtError()));
    }
    return source;
  }

  int pageCount() const { return static_cast<int>(pages_.size()); }

  // Folds duplicate fonts and images of the whole source, so that new documents made from it
  // need no folding of their own: whatever is equal within one of them was equal, and is now
  // one object, in the source.
  Status fold(const Context& ctx) { return foldDuplicates(ctx, *doc_); }

  // Writes a new document of the source's `pages` (numbers from 1, ascending) to `out`;
  // `optimise` as for `writePDF`.
  Status write(const Context& ctx, const std::vector<int>& pages, const std::string& out,
               bool optimise) {
    QPDF part;
    std::vector<QPDFObjectHandle> copies;
    std::vector<std::vector<QPDFObjectHandle>> annots;
    try {
      part.setSuppressWarnings(true);
      part.emptyPDF();
      QPDFPageDocumentHelper helper(part);
      for (int p : pages) {
        detail::throwIfDone(ctx);
        helper.addPage(QPDFPageObjectHelper(pages_[p - 1]), false);
        copies.push_back(part.getAllPages().back());
        annots.push_back(annots_[p - 1]);
      }
      // Annotations go in after all pages, so that links between the part's pages keep their
      // targets; the form fields of the widgets among them come along.
      detail::carryAnnotations(part, *doc_, copies, annots);
      if (pdf2_) part.getRoot().replaceKey("/Version", QPDFObjectHandle::newName("/2.0"));
    } catch (...) {
      return fail(within("copy pages into " + detail::fileName(out), caughtError()));
    }
    return writePDF(ctx, part, out, {.optimise = optimise});
  }

 private:
  explicit PageSource(std::unique_ptr<QPDF> doc) : doc_(std::move(doc)) {}

  // Gives every page its inherited attributes, and takes its annotations off it: they are
  // copied separately (see `write`). The source is only read from, never written, so changing
  // it costs nothing.
  void prepare(const Context& ctx) {
    pdf2_ = detail::isPDF2(*doc_);
    doc_->pushInheritedAttributesToPage();
    pages_ = doc_->getAllPages();
    annots_.resize(pages_.size());
    for (size_t i = 0; i < pages_.size(); ++i) {
      if (i % 64 == 0) detail::throwIfDone(ctx);
      annots_[i] = detail::detachAnnotations(pages_[i]);
    }
  }

  std::unique_ptr<QPDF> doc_;
  std::vector<QPDFObjectHandle> pages_;
  std::vector<std::vector<QPDFObjectHandle>> annots_;
  bool pdf2_ = false;
};

Status writeEmptyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(pathError("create", path, errno));
  if (::close(fd) != 0) return fail(pathError("write", path, errno));
  return {};
}

// One part of a split: its pages and where it goes.
struct Part {
  std::vector<int> pages;
  std::string path;
};

std::vector<Part> cut(long long pageCount, long long span, const std::string& stem,
                      const std::string& folder) {
  std::vector<Part> parts;
  for (long long first = 1; first <= pageCount;) {
    long long last = span > pageCount - first ? pageCount : first + span - 1;
    Part part;
    for (long long p = first; p <= last; ++p) part.pages.push_back(static_cast<int>(p));
    part.path = folder + "/" +
                (first == last ? fmt("%s_%lld.pdf", stem.c_str(), first)
                               : fmt("%s_%lld-%lld.pdf", stem.c_str(), first, last));
    parts.push_back(std::move(part));
    first = last + 1;
  }
  return parts;
}

// The parts of a split not yet taken by a writer. One writer takes them from the front, the
// other from the back, so that each works through neighbouring pages (which share fonts and
// images) and both stay busy until they meet. The parts are made by whichever writer first
// knows the page count.
class PartQueue {
 public:
  PartQueue(long long span, std::string stem, std::string folder)
      : span_(span), stem_(std::move(stem)), folder_(std::move(folder)) {}

  void fill(long long pageCount) {
    std::lock_guard<std::mutex> guard(lock_);
    if (filled_) return;
    parts_ = cut(pageCount, span_, stem_, folder_);
    back_ = parts_.size();
    filled_ = true;
  }

  const Part* next(bool fromBack) {
    std::lock_guard<std::mutex> guard(lock_);
    if (front_ >= back_) return nullptr;
    return fromBack ? &parts_[--back_] : &parts_[front_++];
  }

 private:
  const long long span_;
  const std::string stem_, folder_;
  std::mutex lock_;
  bool filled_ = false;
  std::vector<Part> parts_;  // not changed once filled, so pointers into it stay valid
  size_t front_ = 0, back_ = 0;
};

// Writes parts taken from `queue` with `source` (already folded) until none are left, noting
// each file made in `written`.
Status writeParts(const Context& ctx, PageSource& source, PartQueue& queue, bool fromBack,
                  std::vector<std::string>& written) {
  while (const Part* part = queue.next(fromBack)) {
    if (auto st = source.write(ctx, part->pages, part->path, /*optimise=*/false); !st) return st;
    written.push_back(part->path);
  }
  return {};
}

}  // namespace

Status extractPages(const Context& ctx, const std::string& in, const PageSelection& selection,
                    const std::string& out, ValidatedDocuments* validated) {
  auto source = PageSource::open(ctx, in, /*validate=*/true, validated);
  if (!source) return fail(source.error());
  auto selected = selectPages(selection, source->pageCount());
  if (!selected) return fail(selected.error());
  std::vector<int> pages;
  for (int p : *selected) {
    if (p >= 1) pages.push_back(p);  // there is no page 0 to keep
  }
  if (pages.empty()) return writeEmptyFile(out);
  return source->write(ctx, pages, out, /*optimise=*/true);
}

Status splitPDF(const Context& ctx, const std::string& in, long long span,
                const std::string& folder, ValidatedDocuments* validated) {
  if (span < 1) return fail(fmt("a part must hold at least 1 page, not %lld", span));
  std::string stem = detail::fileName(in);
  if (stem.ends_with(".pdf")) stem.resize(stem.size() - 4);

  // Writing the parts is most of the work, and parts don't depend on each other: with a second
  // processor, a second reader of the same file writes some of them. QPDF documents can't be
  // shared between threads, so each writer has its own. The second starts while the first
  // validates the file; should that fail, whatever it wrote is removed with the rest. Either
  // stops when the other fails.
  std::atomic<bool> stop{false};
  auto poll = [&] { return stop.load() || ctx.done(); };
  std::mutex failing;
  std::optional<Error> failure;
  auto note = [&](const Error& err) {
    std::lock_guard<std::mutex> guard(failing);
    if (!failure) failure = err;  // the first is the cause; the other writer only stopped
    stop.store(true);
  };
  auto guarded = [&](auto&& body) {
    try {
      if (Status st = body(); !st) note(st.error());
    } catch (...) {
      note(caughtError());
    }
  };

  PartQueue queue(span, stem, folder);
  std::vector<std::string> writtenHere, writtenThere;
  std::thread helper;
  if (std::thread::hardware_concurrency() >= 2) {
    try {
      helper = std::thread([&] {
        Context local(ctx.deadline(), poll);
        guarded([&]() -> Status {
          auto own = PageSource::open(local, in, /*validate=*/false);
          if (!own) return fail(own.error());
          queue.fill(own->pageCount());
          if (auto st = own->fold(local); !st) return st;
          return writeParts(local, *own, queue, /*fromBack=*/true, writtenThere);
        });
      });
    } catch (const std::system_error&) {
      // No second thread to be had: this one writes all the parts.
    }
  }
  // A failure of the other writer doesn't cut the validation short: when the file is invalid,
  // that is the error to report, whatever else went wrong.
  std::optional<Error> invalid;
  {
    Context local(ctx.deadline(), poll);
    guarded([&]() -> Status {
      auto source = PageSource::open(ctx, in, /*validate=*/true, validated);
      if (!source) {
        invalid = source.error();
        return fail(source.error());
      }
      queue.fill(source->pageCount());
      if (auto st = source->fold(local); !st) return st;
      return writeParts(local, *source, queue, /*fromBack=*/false, writtenHere);
    });
  }
  if (helper.joinable()) helper.join();

  if (failure) {
    for (const auto* written : {&writtenHere, &writtenThere}) {
      for (const auto& path : *written) ::unlink(path.c_str());
    }
    return fail(invalid ? *invalid : *failure);
  }
  return {};
}

}  // namespace verdok::pdfops
