/*
 * Validates a PDF before a tool works on it and keeps validated documents open for reuse.
 * validateDocument runs its checks in a fixed order: it reads the catalog, walks the page tree,
 * walks the name trees, checks the types of the catalog's entries, and finally walks every object
 * reachable from the trailer, reading each stream's raw data. Each check except the last runs
 * inside step, which turns QPDF exceptions into a failure named after the check. openValidated
 * opens the file, runs these checks and, in Strict mode, also refuses any QPDF warning.
 * ValidatedDocuments keeps opened documents by path together with a FileStamp, so take returns one
 * only if the file has not changed since. countPages is a lighter strict check that reads the page
 * tree without reading any stream.
 */
#include "pdfops/validate.h"

#include <sys/stat.h>

#include <array>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "pdfops/qpdf_support.h"

namespace verdok::pdfops {

namespace {

using detail::caughtError;
using detail::objKey;
using detail::within;

// Polling the context costs a clock read and perhaps a look at the client's connection, so the
// per-object loop does it once per this many objects.
constexpr int kObjectsPerCheck = 64;

// The catalog's Names entries that hold name trees.
constexpr std::array<const char*, 10> kNameTrees = {"/Dests",
                                                    "/AP",
                                                    "/JavaScript",
                                                    "/Pages",
                                                    "/Templates",
                                                    "/IDS",
                                                    "/URLS",
                                                    "/EmbeddedFiles",
                                                    "/AlternatePresentations",
                                                    "/Renditions"};

// Runs one validation step; QPDF's exceptions become its failure, prefixed with the step.
template <class F>
Status step(std::string_view name, F&& body) {
  // The body can fail in two ways: by returning a failed Status or by throwing. Both are reported
  // under the step's name, for example "read pages: page tree loops".
  try {
    Status st = body();
    if (!st) return fail(within(name, st.error()));
    return {};
  } catch (...) {
    return fail(within(name, caughtError()));
  }
}

// Walks the tree with an explicit stack instead of recursion. Kids that have their own Kids are
// inner nodes and are pushed onto the stack. Every other dictionary kid is taken as a page, and
// its type is not checked further.
Status checkPageTree(const Context& ctx, QPDF& doc) {
  QPDFObjectHandle pages = doc.getRoot().getKey("/Pages");
  if (!pages.isDictionary()) return fail("the catalog has no page tree");

  // Every inner node may be reached once; a second visit means a cycle (or a node with two
  // parents, which readers walk as one).
  std::unordered_set<std::uint64_t> nodes;
  // Recording the root means a kid that points back to the root is reported as a loop. Direct kids
  // are never recorded, because a direct object can't be reached twice.
  if (pages.isIndirect()) nodes.insert(objKey(pages.getObjGen()));
  std::vector<QPDFObjectHandle> todo{pages};
  while (!todo.empty()) {
    // The context is polled once per inner node, so a very large tree can still be stopped.
    if (auto st = ctx.check(); !st) return st;
    QPDFObjectHandle node = todo.back();
    todo.pop_back();
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) return fail("a page tree node has no Kids array");
    for (auto kid : kids.aitems()) {
      if (!kid.isDictionary()) return fail("the page tree holds an entry that isn't a page");
      if (!kid.hasKey("/Kids")) continue;
      if (kid.isIndirect() && !nodes.insert(objKey(kid.getObjGen())).second) {
        return fail("page tree loops");
      }
      todo.push_back(kid);
    }
  }
  // QPDF's own walk also has to succeed, since every operation uses it.
  doc.getAllPages();
  return {};
}

// A missing file spec and a string file spec both pass. In a dictionary, only the EF entry is
// checked: it must be a dictionary, and each of its values must be null or a stream.
Status checkFileSpec(QPDFObjectHandle filespec) {
  if (filespec.isNull() || filespec.isString()) return {};
  if (!filespec.isDictionary())
    return fail("a filespec is neither a dictionary nor a string");
  QPDFObjectHandle ef = filespec.getKey("/EF");
  if (ef.isNull()) return {};
  if (!ef.isDictionary()) return fail("a filespec's EF entry is not a dictionary");
  for (auto& [key, file] : ef.ditems()) {
    if (!file.isNull() && !file.isStream()) return fail("an embedded file is not a stream");
  }
  return {};
}

// Uses the same stack walk as the page tree, but here Kids is optional. A node may have Kids,
// Names or both. Keys must be strings. Values are checked as file specs only when fileSpecs is
// set, which is the case for the EmbeddedFiles tree.
Status checkNameTree(const Context& ctx, QPDFObjectHandle tree, bool fileSpecs) {
  if (!tree.isDictionary()) return fail("the name tree is not a dictionary");
  std::unordered_set<std::uint64_t> nodes;
  if (tree.isIndirect()) nodes.insert(objKey(tree.getObjGen()));
  std::vector<QPDFObjectHandle> todo{tree};
  while (!todo.empty()) {
    if (auto st = ctx.check(); !st) return st;
    QPDFObjectHandle node = todo.back();
    todo.pop_back();
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isNull()) {
      if (!kids.isArray()) return fail("a name tree node's Kids entry is not an array");
      for (auto kid : kids.aitems()) {
        if (!kid.isDictionary()) return fail("a name tree node's kid is not a dictionary");
        if (kid.isIndirect() && !nodes.insert(objKey(kid.getObjGen())).second) {
          return fail("name tree loops");
        }
        todo.push_back(kid);
      }
    }
    QPDFObjectHandle names = node.getKey("/Names");
    if (names.isNull()) continue;
    if (!names.isArray()) return fail("a name tree node's Names entry is not an array");
    int n = names.getArrayNItems();
    // Names holds key and value pairs, so an odd count fails, for example 5 items. Once the count
    // is known to be even, i + 1 always stays within the array.
    if (n % 2 != 0) return fail("a name tree node's Names array has an odd number of items");
    for (int i = 0; i < n; i += 2) {
      if (!names.getArrayItem(i).isString()) return fail("a name tree key is not a string");
      if (fileSpecs) {
        if (auto st = checkFileSpec(names.getArrayItem(i + 1)); !st) return st;
      }
    }
  }
  return {};
}

// A missing Names entry passes. Each name tree that is present is checked separately.
Status checkNames(const Context& ctx, QPDF& doc) {
  QPDFObjectHandle names = doc.getRoot().getKey("/Names");
  if (names.isNull()) return {};
  if (!names.isDictionary()) return fail("Names is not a dictionary");
  for (const char* key : kNameTrees) {
    QPDFObjectHandle tree = names.getKey(key);
    if (tree.isNull()) continue;
    if (auto st = checkNameTree(ctx, tree, std::string_view(key) == "/EmbeddedFiles"); !st) {
      // key + 1 skips the leading slash, so a failure reads, for example, "Dests: name tree
      // loops".
      return fail(within(key + 1, st.error()));
    }
  }
  return {};
}

// Only entries that are present are checked; a missing entry comes back as null and passes.
Status checkCatalog(QPDF& doc) {
  QPDFObjectHandle root = doc.getRoot();
  auto entry = [&](const char* key) { return root.getKey(key); };
  if (auto m = entry("/Metadata"); !m.isNull() && !m.isStream()) {
    return fail("Metadata is not a stream");
  }
  for (const char* key : {"/StructTreeRoot", "/MarkInfo", "/AA", "/PieceInfo"}) {
    if (auto v = entry(key); !v.isNull() && !v.isDictionary()) {
      return fail(fmt("%s is not a dictionary", key + 1));
    }
  }
  if (auto v = entry("/OpenAction"); !v.isNull() && !v.isArray() && !v.isDictionary()) {
    return fail("OpenAction is neither an array nor a dictionary");
  }
  if (auto af = entry("/AF"); !af.isNull()) {
    if (!af.isArray()) return fail("AF is not an array");
    for (auto filespec : af.aitems()) {
      if (auto st = checkFileSpec(filespec); !st) return fail(within("AF", st.error()));
    }
  }
  return {};
}

// Direct numbers, names and strings need no visit; skipping them keeps the walk short.
bool mayHoldObjects(QPDFObjectHandle& obj) {
  // Indirect references are always pushed, whatever they point to, because the seen set in
  // checkObjects removes duplicates.
  if (obj.isIndirect()) return true;
  auto type = obj.getTypeCode();
  return type == ::ot_dictionary || type == ::ot_array || type == ::ot_stream;
}

// Reads every object reachable from the trailer, and every stream's raw data.
Status checkObjects(const Context& ctx, QPDF& doc) {
  // seen holds the keys of the indirect objects already visited. count counts distinct indirect
  // objects. current holds the id of the indirect object entered most recently, and error messages
  // use it.
  std::unordered_set<std::uint64_t> seen;
  std::vector<QPDFObjectHandle> todo;
  Pl_Discard discard;
  int count = 0;
  QPDFObjGen current;
  try {
    todo.push_back(doc.getTrailer());
    while (!todo.empty()) {
      QPDFObjectHandle obj = std::move(todo.back());
      todo.pop_back();
      if (obj.isIndirect()) {
        current = obj.getObjGen();
        // A second visit is skipped, which also ends any cycle in the references.
        if (!seen.insert(objKey(current)).second) continue;
        if (++count % kObjectsPerCheck == 0) {
          if (auto st = ctx.check(); !st) return st;
        }
      }
      switch (obj.getTypeCode()) {
        case ::ot_dictionary:
          for (auto& [key, value] : obj.ditems()) {
            if (mayHoldObjects(value)) todo.push_back(value);
          }
          break;
        case ::ot_array:
          for (auto item : obj.aitems()) {
            if (mayHoldObjects(item)) todo.push_back(item);
          }
          break;
        case ::ot_stream: {
          // The stream's dictionary is pushed so that its entries are walked like those of any
          // other object.
          todo.push_back(obj.getDict());
          // The number of warnings is recorded before the read. If the read fails and a new
          // warning has appeared since, that warning explains the failure; otherwise a generic
          // reason is given.
          size_t warned = doc.numWarnings();
          bool filtered = false;
          // qpdf_dl_none reads the stored bytes without decoding them, and the discarding pipeline
          // drops those bytes.
          if (!obj.pipeStreamData(&discard, &filtered, 0, qpdf_dl_none, false, false)) {
            auto warnings = doc.getWarnings();
            std::string why = warnings.size() <= warned ? std::string("unreadable stream data")
                                                        : warnings.back().getMessageDetail();
            return fail(
                fmt("read stream %d %d: %s", current.getObj(), current.getGen(), why.c_str()));
          }
          break;
        }
        default:
          break;
      }
    }
  } catch (...) {
    // Any exception thrown during the walk is reported with the id of the indirect object entered
    // most recently.
    return fail(
        within(fmt("read object %d %d", current.getObj(), current.getGen()), caughtError()));
  }
  return {};
}

Status validateDocument(const Context& ctx, QPDF& doc) {
  // QPDF checks that the trailer leads to a catalog dictionary.
  if (auto st = step("read catalog", [&] { return doc.getRoot(), Status{}; }); !st) return st;
  if (auto st = step("read pages", [&] { return checkPageTree(ctx, doc); }); !st) return st;
  if (auto st = step("read names", [&] { return checkNames(ctx, doc); }); !st) return st;
  if (auto st = step("read catalog", [&] { return checkCatalog(doc); }); !st) return st;
  return checkObjects(ctx, doc);
}

}  // namespace

// If stat fails, the default stamp is returned, whose size of -1 makes it unequal to every stamp.
FileStamp FileStamp::of(const std::string& path) {
  FileStamp stamp;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  return stamp;
}

bool FileStamp::operator==(const FileStamp& o) const {
  // Because size >= 0 is required, two stamps of files that couldn't be looked at are never equal,
  // even to each other.
  return size >= 0 && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

struct ValidatedDocuments::Entry {
  FileStamp stamp;
  std::unique_ptr<QPDF> doc;
};

ValidatedDocuments::ValidatedDocuments() = default;
ValidatedDocuments::~ValidatedDocuments() = default;
ValidatedDocuments::ValidatedDocuments(ValidatedDocuments&&) noexcept = default;

ValidatedDocuments ValidatedDocuments::assumingValid() {
  ValidatedDocuments docs;
  docs.assumeValid_ = true;
  return docs;
}

void ValidatedDocuments::keep(const std::string& path, std::unique_ptr<QPDF> doc) {
  // A null document is ignored.
  if (!doc) return;
  FileStamp stamp = FileStamp::of(path);
  // The first document is always kept, whatever its size. Later documents are refused when they
  // would push the total past the budget: with 200 MiB already kept, a 100 MiB file gives 300 MiB,
  // which exceeds 256 MiB, so that document is not kept.
  if (!docs_.empty() && bytes_ + stamp.size > kFileBudget) return;
  auto& entry = docs_[path];
  // If the path already holds a document, its size is taken out first, so that bytes_ stays the
  // sum of the kept entries.
  if (entry.doc) bytes_ -= entry.stamp.size;
  bytes_ += stamp.size;
  entry = Entry{stamp, std::move(doc)};
}

std::unique_ptr<QPDF> ValidatedDocuments::take(const std::string& path) {
  auto it = docs_.find(path);
  if (it == docs_.end()) return nullptr;
  Entry entry = std::move(it->second);
  // The entry is removed before the stamp is compared. A stale document is therefore dropped and
  // its size freed, and each kept document is handed out at most once.
  docs_.erase(it);
  bytes_ -= entry.stamp.size;
  if (!(entry.stamp == FileStamp::of(path))) return nullptr;
  return std::move(entry.doc);
}

Result<std::unique_ptr<QPDF>> openValidated(const Context& ctx, const std::string& path,
                                            Validation mode, ValidatedDocuments* validated) {
  std::string context = "validate " + detail::fileName(path);
  // Documents are reused only in Relaxed mode; Strict always reads and checks the file again. A
  // source that assumes validity opens the file with recovery and skips both the context check and
  // validation.
  if (validated && mode == Validation::Relaxed) {
    if (validated->assumesValid()) {
      auto doc = detail::openPDF(path, /*recover=*/true);
      if (!doc) return fail(within(context + ": open", doc.error()));
      return doc;
    }
    if (auto doc = validated->take(path)) return doc;
  }
  if (auto st = ctx.check(); !st) return fail(within(context, st.error()));
  // Recovery is enabled only in Relaxed mode.
  auto doc = detail::openPDF(path, mode == Validation::Relaxed);
  if (!doc) return fail(within(context + ": open", doc.error()));
  if (auto st = validateDocument(ctx, **doc); !st) return fail(within(context, st.error()));
  // Without recovery QPDF still reads past some damage, only warning about it.
  if (mode == Validation::Strict && (*doc)->anyWarnings()) {
    return fail(
        within(context + ": damaged", Error((*doc)->getWarnings().front().getMessageDetail())));
  }
  return doc;
}

Status validatePDF(const Context& ctx, const std::string& path, Validation mode) {
  auto doc = openValidated(ctx, path, mode);
  if (!doc) return fail(doc.error());
  return {};
}

Result<int> countPages(const std::string& path) {
  // The files checked here were just written by this program from validated documents, so the
  // check reads what a reader needs to show them (cross-reference data, catalog, page tree) and
  // refuses any damage, without walking every object and stream once more.
  std::string context = "count pages of " + detail::fileName(path);
  auto doc = detail::openPDF(path, /*recover=*/false);
  if (!doc) return fail(within(context + ": open", doc.error()));
  // A background context is used, so this check has no deadline.
  auto ctx = backgroundContext();
  if (auto st = checkPageTree(ctx, **doc); !st) return fail(within(context, st.error()));
  try {
    int pages = static_cast<int>((*doc)->getAllPages().size());
    // Warnings are checked only after getAllPages, because reading the page list can itself raise
    // them.
    if ((*doc)->anyWarnings())
      return fail(within(context + ": damaged", Error((*doc)->getWarnings().front().getMessageDetail())));
    return pages;
  } catch (...) {
    return fail(within(context, caughtError()));
  }
}

}  // namespace verdok::pdfops
