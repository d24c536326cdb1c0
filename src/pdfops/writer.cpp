/*
 * Writes a QPDF document to disk through a temporary file in the same folder. writePDF first
 * changes the document in place: it drops the catalog's Version, optionally folds duplicates and
 * drops PieceInfo, optionally trims resources, and stamps the information dictionary of documents
 * below 2.0. It then writes the file with QPDFWriter into the temporary file, whose progress
 * callback polls the context, closes that file and renames it over the target. On any early
 * return, TempFile's destructor closes and deletes the partial file.
 */
#include "pdfops/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include "base/text.h"
#include "pdfops/fold.h"
#include "pdfops/qpdf_support.h"
#include "pdfops/trim.h"

#ifndef VERDOK_VERSION
// A fallback used when the build doesn't define a version.
#define VERDOK_VERSION "0.0.0"
#endif

namespace verdok::pdfops {

namespace {

using detail::caughtError;
using detail::within;

void stampInfo(QPDF& doc) {
  // A missing Info entry, or one that is not a dictionary, is replaced by a new indirect
  // dictionary. Both dates are set to the same instant.
  QPDFObjectHandle trailer = doc.getTrailer();
  QPDFObjectHandle info = trailer.getKey("/Info");
  if (!info.isDictionary()) {
    info = doc.makeIndirectObject(QPDFObjectHandle::newDictionary());
    trailer.replaceKey("/Info", info);
  }
  std::string now = QUtil::qpdf_time_to_pdf_time(QUtil::get_current_qpdf_time());
  info.replaceKey("/CreationDate", QPDFObjectHandle::newString(now));
  info.replaceKey("/ModDate", QPDFObjectHandle::newString(now));
  info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString(producer()));
}

// A temporary file beside `path`, so that the final rename stays on one volume.
struct TempFile {
  std::string name;
  FILE* file = nullptr;

  ~TempFile() {
    if (file) std::fclose(file);
    if (!name.empty()) ::unlink(name.c_str());
  }
};

// Creates a new file beside `path` with the usual permissions (mkstemp's would be 0600, and
// the file may become the user's output).
Status createTemp(const std::string& path, TempFile& tmp) {
  // The process id together with this counter gives each call its own name. O_EXCL makes sure an
  // existing file is never opened, and a name clash is retried up to 100 times.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::string name =
        fmt("%s.%d-%u.tmp", path.c_str(), static_cast<int>(::getpid()), counter.fetch_add(1));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return fail(pathError("create", name, errno));
    }
    tmp.name = name;
    tmp.file = ::fdopen(fd, "wb");
    if (!tmp.file) {
      int err = errno;
      ::close(fd);
      return fail(pathError("open", name, err));
    }
    return {};
  }
}

}  // namespace

std::string producer() {
  return fmt("Verdok %s (QPDF %s)", VERDOK_VERSION, QPDF::QPDFVersion().c_str());
}

Status writePDF(const Context& ctx, QPDF& doc, const std::string& path,
                const WriteOptions& options) {
  std::string context = "write " + detail::fileName(path);
  if (auto st = ctx.check(); !st) return fail(within(context, st.error()));

  bool pdf2 = false;
  try {
    pdf2 = detail::isPDF2(doc);
    doc.getRoot().removeKey("/Version");
    if (options.optimise) {
      if (auto st = foldDuplicates(ctx, doc); !st) return fail(within(context, st.error()));
      doc.getRoot().removeKey("/PieceInfo");
    }
    if (options.trimResources) {
      if (auto st = trimResources(ctx, doc); !st) return fail(within(context, st.error()));
    }
    if (!pdf2) stampInfo(doc);
  } catch (...) {
    return fail(within(context, caughtError()));
  }

  TempFile tmp;
  if (auto st = createTemp(path, tmp); !st) return fail(within(context, st.error()));

  try {
    QPDFWriter writer(doc);
    // The last argument tells QPDFWriter not to close the file, so the later fclose can report any
    // error from the final flush.
    writer.setOutputFile(tmp.name.c_str(), tmp.file, false);
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setCompressStreams(true);
    writer.setPreserveEncryption(false);
    writer.forcePDFVersion(pdf2 ? "2.0" : "1.7");
    // QPDF writes in one call; its progress callback is where a deadline can stop it.
    writer.registerProgressReporter(std::make_shared<QPDFWriter::FunctionProgressReporter>(
        [&ctx](int) { detail::throwIfDone(ctx); }));
    writer.write();
  } catch (...) {
    return fail(within(context, caughtError()));
  }

  FILE* file = tmp.file;
  // The handle is taken out of tmp so that the destructor can't close it a second time. The name
  // is kept, so a failed fclose or rename still deletes the temporary file.
  tmp.file = nullptr;
  if (std::fclose(file) != 0) return fail(within(context, pathError("write", tmp.name, errno)));
  if (std::rename(tmp.name.c_str(), path.c_str()) != 0) {
    return fail(within(context, pathError("rename", tmp.name, errno)));
  }
  // After the rename the temporary name no longer exists, so clearing it leaves the destructor
  // nothing to delete.
  tmp.name.clear();
  return {};
}

}  // namespace verdok::pdfops
