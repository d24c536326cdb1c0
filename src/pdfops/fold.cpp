#include "pdfops/fold.h"

#include <cstring>
#include <functional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pdfops/qpdf_support.h"

namespace verdok::pdfops {

namespace {

using detail::objKey;

// Deeper nesting than this (of direct objects, or of references) is not compared; such
// objects are left as they are.
constexpr int kMaxDepth = 64;

bool sameRawData(QPDFObjectHandle a, QPDFObjectHandle b) {
  auto x = a.getRawStreamData();
  auto y = b.getRawStreamData();
  return x->getSize() == y->getSize() &&
         std::memcmp(x->getBuffer(), y->getBuffer(), x->getSize()) == 0;
}

// Sorts fonts and images into classes of equal objects and points every use at the first
// object of its class.
class Folder {
 public:
  Folder(const Context& ctx, QPDF& doc) : ctx_(ctx), doc_(doc) {}

  Status run() {
    for (auto page : doc_.getAllPages()) {
      if (auto st = ctx_.check(); !st) return st;
      visitResources(QPDFPageObjectHelper(page).getAttribute("/Resources", false), 0);
    }
    return {};
  }

 private:
  struct Member {
    QPDFObjectHandle obj;
    int id;
  };

  // The object that stands for `obj`'s class.
  QPDFObjectHandle canonical(QPDFObjectHandle obj) {
    std::string token = tokenOf(obj, 0);
    if (token.empty() || token[0] != '#') return obj;
    return canonical_[std::stoi(token.substr(1))];
  }

  // "#id" for an indirect object of a known class, "!obj,gen" for one that can't be compared
  // (it is part of a cycle, a page, or unreadable), and the structure itself for a direct one.
  std::string tokenOf(QPDFObjectHandle obj, int depth) {
    if (!obj.isIndirect()) return structure(obj, depth);
    QPDFObjGen og = obj.getObjGen();
    std::uint64_t key = objKey(og);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    std::string identity = "!" + og.unparse(',');
    if (inProgress_.size() >= kMaxDepth || obj.isPageObject() || obj.isPagesObject() ||
        !inProgress_.insert(key).second) {
      return identity;
    }
    std::string token;
    try {
      token = "#" + std::to_string(classify(obj));
    } catch (...) {
      token = identity;  // unreadable objects are never folded
    }
    inProgress_.erase(key);
    memo_.emplace(key, token);
    return token;
  }

  int classify(QPDFObjectHandle obj) {
    std::string shape = structure(obj, 0);
    auto& members = classes_[shape];
    if (obj.isStream()) {
      // Equal hashes are confirmed byte by byte.
      for (const Member& m : members) {
        if (sameRawData(m.obj, obj)) return m.id;
      }
    } else if (!members.empty()) {
      return members.front().id;
    }
    int id = static_cast<int>(canonical_.size());
    canonical_.push_back(obj);
    members.push_back({obj, id});
    return id;
  }

  std::string structure(QPDFObjectHandle obj, int depth) {
    if (depth > kMaxDepth) throw std::runtime_error("too deep to compare");
    switch (obj.getTypeCode()) {
      case ::ot_array: {
        std::string s = "[";
        for (auto item : obj.aitems()) s += tokenOf(item, depth + 1) + " ";
        return s + "]";
      }
      case ::ot_dictionary:
        return dictionary(obj, depth, false);
      case ::ot_stream: {
        auto data = obj.getRawStreamData();
        std::string_view bytes(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        return "S" + dictionary(obj.getDict(), depth, true) + std::to_string(bytes.size()) + ":" +
               std::to_string(std::hash<std::string_view>{}(bytes));
      }
      default:
        return obj.unparseResolved();
    }
  }

  std::string dictionary(QPDFObjectHandle dict, int depth, bool isStreamDict) {
    std::string s = "<<";
    for (auto& [key, value] : dict.ditems()) {  // keys come sorted
      if (isStreamDict && key == "/Length") continue;
      if (value.isNull()) continue;
      // Back links lead out of the resource into the page tree; they make objects distinct.
      if (key == "/Parent" || key == "/P") {
        s += key + " !" + (value.isIndirect() ? value.getObjGen().unparse(',') : "direct");
        continue;
      }
      s += key + " " + tokenOf(value, depth + 1) + " ";
    }
    return s + ">>";
  }

  void visitResources(QPDFObjectHandle resources, int depth) {
    if (!resources.isDictionary() || depth > kMaxDepth) return;
    if (resources.isIndirect() && !visited_.insert(objKey(resources.getObjGen())).second) return;

    foldEntries(resources.getKey("/Font"), [](QPDFObjectHandle v) { return v.isDictionary(); });
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    foldEntries(xobjects, [](QPDFObjectHandle v) {
      return v.isStream() && v.getDict().getKey("/Subtype").isNameAndEquals("/Image");
    });
    if (!xobjects.isDictionary()) return;
    for (auto& [name, xobject] : xobjects.ditems()) {
      if (!xobject.isStream() || !xobject.isIndirect()) continue;
      QPDFObjectHandle dict = xobject.getDict();
      if (!dict.getKey("/Subtype").isNameAndEquals("/Form")) continue;
      if (!visited_.insert(objKey(xobject.getObjGen())).second) continue;
      visitResources(dict.getKey("/Resources"), depth + 1);
    }
  }

  // Points each entry of `dict` that `wanted` accepts at its class's first object.
  template <class Pred>
  void foldEntries(QPDFObjectHandle dict, Pred wanted) {
    if (!dict.isDictionary()) return;
    std::vector<std::pair<std::string, QPDFObjectHandle>> changes;
    for (auto& [name, value] : dict.ditems()) {
      if (!value.isIndirect() || !wanted(value)) continue;
      QPDFObjectHandle first = canonical(value);
      if (first.getObjGen() != value.getObjGen()) changes.emplace_back(name, first);
    }
    for (auto& [name, first] : changes) dict.replaceKey(name, first);
  }

  const Context& ctx_;
  QPDF& doc_;
  std::unordered_map<std::uint64_t, std::string> memo_;
  std::unordered_set<std::uint64_t> inProgress_;
  std::unordered_set<std::uint64_t> visited_;
  std::unordered_map<std::string, std::vector<Member>> classes_;
  std::vector<QPDFObjectHandle> canonical_;
};

}  // namespace

Status foldDuplicates(const Context& ctx, QPDF& doc) {
  try {
    return Folder(ctx, doc).run();
  } catch (...) {
    return fail(detail::within("fold duplicate resources", detail::caughtError()));
  }
}

}  // namespace verdok::pdfops
