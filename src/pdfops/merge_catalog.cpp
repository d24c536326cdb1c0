// Bookmarks and named destinations of a merge.
#include <algorithm>
#include <qpdf/QPDF.hh>
#include <unordered_set>

#include "pdfops/merge_parts.h"
#include "pdfops/qpdf_support.h"

namespace verdok::pdfops::detail {

namespace {

// Leaves and inner nodes of a built name tree hold at most this many entries, as readers walk
// a flat list of thousands of destinations slowly.
constexpr size_t kNodeSize = 128;

int outlineCount(QPDFObjectHandle item) {
  QPDFObjectHandle count = item.getKey("/Count");
  return count.isInteger() ? count.getIntValueAsInt() : 0;
}

// Makes `children` the child list of `parent`: parent links, sibling links, First and Last.
// Returns how many items are visible below `parent` while it is open.
int adopt(QPDFObjectHandle parent, const std::vector<QPDFObjectHandle>& children) {
  int visible = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    QPDFObjectHandle child = children[i];
    child.replaceKey("/Parent", parent);
    if (i > 0) {
      child.replaceKey("/Prev", children[i - 1]);
    } else {
      child.removeKey("/Prev");
    }
    if (i + 1 < children.size()) {
      child.replaceKey("/Next", children[i + 1]);
    } else {
      child.removeKey("/Next");
    }
    visible += 1 + std::max(0, outlineCount(child));  // an open child shows its own items
  }
  if (children.empty()) {
    parent.removeKey("/First");
    parent.removeKey("/Last");
  } else {
    parent.replaceKey("/First", children.front());
    parent.replaceKey("/Last", children.back());
  }
  return visible;
}

void collectNameTree(QPDFObjectHandle root, std::map<std::string, QPDFObjectHandle>& out) {
  std::unordered_set<std::uint64_t> seen;
  std::vector<QPDFObjectHandle> todo{root};
  while (!todo.empty()) {
    QPDFObjectHandle node = todo.back();
    todo.pop_back();
    if (!node.isDictionary()) continue;
    if (node.isIndirect() && !seen.insert(objKey(node.getObjGen())).second) continue;
    QPDFObjectHandle names = node.getKey("/Names");
    if (names.isArray()) {
      int n = names.getArrayNItems();
      for (int i = 0; i + 1 < n; i += 2) {
        QPDFObjectHandle key = names.getArrayItem(i);
        if (key.isString()) out[key.getStringValue()] = names.getArrayItem(i + 1);
      }
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray()) {
      // Reversed, so that the stack visits kids in order and a later duplicate wins.
      auto items = kids.getArrayAsVector();
      todo.insert(todo.end(), items.rbegin(), items.rend());
    }
  }
}

QPDFObjectHandle limits(const std::string& first, const std::string& last) {
  return QPDFObjectHandle::newArray(
      {QPDFObjectHandle::newString(first), QPDFObjectHandle::newString(last)});
}

// A balanced name tree holding `entries`, which come sorted by key bytes as the format wants.
QPDFObjectHandle buildNameTree(QPDF& doc, const std::map<std::string, QPDFObjectHandle>& entries) {
  struct Node {
    QPDFObjectHandle obj;
    std::string first, last;
  };
  std::vector<Node> level;
  std::vector<QPDFObjectHandle> items;
  std::string first;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (items.empty()) first = it->first;
    items.push_back(QPDFObjectHandle::newString(it->first));
    items.push_back(it->second);
    if (items.size() == 2 * kNodeSize || std::next(it) == entries.end()) {
      auto leaf = QPDFObjectHandle::newDictionary();
      leaf.replaceKey("/Names", QPDFObjectHandle::newArray(items));
      leaf.replaceKey("/Limits", limits(first, it->first));
      level.push_back({doc.makeIndirectObject(leaf), first, it->first});
      items.clear();
    }
  }
  if (level.size() == 1) {
    level[0].obj.removeKey("/Limits");  // the root carries no limits
    return level[0].obj;
  }
  while (level.size() > kNodeSize) {
    std::vector<Node> up;
    for (size_t i = 0; i < level.size(); i += kNodeSize) {
      size_t end = std::min(level.size(), i + kNodeSize);
      std::vector<QPDFObjectHandle> kids;
      for (size_t k = i; k < end; ++k) kids.push_back(level[k].obj);
      auto node = QPDFObjectHandle::newDictionary();
      node.replaceKey("/Kids", QPDFObjectHandle::newArray(kids));
      node.replaceKey("/Limits", limits(level[i].first, level[end - 1].last));
      up.push_back({doc.makeIndirectObject(node), level[i].first, level[end - 1].last});
    }
    level = std::move(up);
  }
  std::vector<QPDFObjectHandle> kids;
  for (auto& node : level) kids.push_back(node.obj);
  auto root = QPDFObjectHandle::newDictionary();
  root.replaceKey("/Kids", QPDFObjectHandle::newArray(kids));
  return doc.makeIndirectObject(root);
}

// The catalog's dictionary under `key`, made (indirect) when it is missing or not a dictionary.
QPDFObjectHandle catalogDictionary(QPDF& doc, const std::string& key) {
  QPDFObjectHandle root = doc.getRoot();
  QPDFObjectHandle dict = root.getKey(key);
  if (!dict.isDictionary()) {
    dict = doc.makeIndirectObject(QPDFObjectHandle::newDictionary());
    root.replaceKey(key, dict);
  }
  return dict;
}

}  // namespace

std::vector<QPDFObjectHandle> topLevelBookmarks(QPDF& doc) {
  std::vector<QPDFObjectHandle> items;
  QPDFObjectHandle outlines = doc.getRoot().getKey("/Outlines");
  if (!outlines.isDictionary()) return items;
  std::unordered_set<std::uint64_t> seen;
  for (QPDFObjectHandle item = outlines.getKey("/First"); item.isDictionary();
       item = item.getKey("/Next")) {
    if (item.isIndirect() && !seen.insert(objKey(item.getObjGen())).second) break;
    items.push_back(item);
  }
  return items;
}

std::vector<QPDFObjectHandle> copyObjects(QPDF& to, QPDF& from,
                                          const std::vector<QPDFObjectHandle>& objects) {
  if (objects.empty()) return {};
  // copyForeignObject takes one indirect object; an array holding all of them copies the lot,
  // direct ones included, with everything they share copied once.
  QPDFObjectHandle holder = from.makeIndirectObject(QPDFObjectHandle::newArray(objects));
  return to.copyForeignObject(holder).getArrayAsVector();
}

void buildOutline(QPDF& doc, const std::vector<OutlineEntry>& entries) {
  QPDFObjectHandle root = doc.makeIndirectObject(QPDFObjectHandle::newDictionary());
  root.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
  std::vector<QPDFObjectHandle> items;
  for (const OutlineEntry& entry : entries) {
    QPDFObjectHandle item = doc.makeIndirectObject(QPDFObjectHandle::newDictionary());
    item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(entry.title));
    if (QPDFObjectHandle page = entry.firstPage; !page.isNull()) {
      item.replaceKey("/Dest",
                      QPDFObjectHandle::newArray({page, QPDFObjectHandle::newName("/Fit")}));
    }
    int visible = adopt(item, entry.children);
    if (visible > 0) {
      // A closed item's Count is negative: the items that would show if it were opened.
      item.replaceKey("/Count", QPDFObjectHandle::newInteger(entry.open ? visible : -visible));
    }
    items.push_back(item);
  }
  int visible = adopt(root, items);
  root.removeKey("/Parent");
  root.replaceKey("/Count", QPDFObjectHandle::newInteger(visible));
  doc.getRoot().replaceKey("/Outlines", root);
}

std::map<std::string, std::string> NameJoiner::add(QPDF& from, int fileNumber) {
  std::map<std::string, std::string> renamed;
  QPDFObjectHandle catalog = from.getRoot();
  QPDFObjectHandle dests = catalog.getKey("/Dests");
  if (dests.isDictionary()) {
    QPDFObjectHandle copied = copyObjects(result_, from, {dests}).front();
    QPDFObjectHandle target = catalogDictionary(result_, "/Dests");
    for (auto& [name, dest] : copied.ditems()) target.replaceKey(name, dest);
  }
  QPDFObjectHandle names = catalog.getKey("/Names");
  if (!names.isDictionary()) return renamed;
  QPDFObjectHandle copied = copyObjects(result_, from, {names}).front();
  for (auto& [key, root] : copied.ditems()) {
    if (!root.isDictionary()) continue;
    Tree incoming;
    collectNameTree(root, incoming);
    Tree& joined = tree(key);
    for (auto& [name, value] : incoming) {
      std::string unique = name;
      for (int k = 1; joined.count(unique); ++k) {
        unique = name + "-" + std::to_string(fileNumber) + (k > 1 ? "." + std::to_string(k) : "");
      }
      joined.emplace(unique, value);
      if (unique != name && key == "/Dests") renamed.emplace(name, unique);
    }
  }
  return renamed;
}

namespace {

// Destinations are looked up in the name tree when given as strings; names refer to the
// legacy Dests dictionary, whose entries aren't renamed.
void renameTarget(QPDFObjectHandle holder, const char* key,
                  const std::map<std::string, std::string>& renamed) {
  QPDFObjectHandle dest = holder.getKey(key);
  if (!dest.isString()) return;
  auto it = renamed.find(dest.getStringValue());
  if (it != renamed.end()) holder.replaceKey(key, QPDFObjectHandle::newString(it->second));
}

void renameInAction(QPDFObjectHandle action, const std::map<std::string, std::string>& renamed,
                    std::unordered_set<std::uint64_t>& seen, int depth) {
  if (!action.isDictionary() || depth > 32) return;
  if (action.isIndirect() && !seen.insert(objKey(action.getObjGen())).second) return;
  // GoToR and GoToE name destinations in other files, which keep their names.
  if (action.getKey("/S").isNameAndEquals("/GoTo")) renameTarget(action, "/D", renamed);
  QPDFObjectHandle next = action.getKey("/Next");
  if (next.isArray()) {
    for (auto item : next.aitems()) renameInAction(item, renamed, seen, depth + 1);
  } else {
    renameInAction(next, renamed, seen, depth + 1);
  }
}

void renameInLink(QPDFObjectHandle holder, const std::map<std::string, std::string>& renamed,
                  std::unordered_set<std::uint64_t>& seen) {
  renameTarget(holder, "/Dest", renamed);
  renameInAction(holder.getKey("/A"), renamed, seen, 0);
}

}  // namespace

void renameDestinations(const std::vector<QPDFObjectHandle>& pages,
                        const std::vector<QPDFObjectHandle>& bookmarks,
                        const std::map<std::string, std::string>& renamed) {
  if (renamed.empty()) return;
  std::unordered_set<std::uint64_t> seen;
  for (QPDFObjectHandle page : pages) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto annot : annots.aitems()) {
      if (annot.isDictionary()) renameInLink(annot, renamed, seen);
    }
  }
  std::unordered_set<std::uint64_t> items;
  std::vector<QPDFObjectHandle> todo(bookmarks.begin(), bookmarks.end());
  while (!todo.empty()) {
    QPDFObjectHandle item = todo.back();
    todo.pop_back();
    if (!item.isDictionary() ||
        (item.isIndirect() && !items.insert(objKey(item.getObjGen())).second)) {
      continue;
    }
    renameInLink(item, renamed, seen);
    // Children only: the top-level items' siblings belong to the list the caller passed.
    for (auto child = item.getKey("/First"); child.isDictionary(); child = child.getKey("/Next")) {
      if (child.isIndirect() && items.count(objKey(child.getObjGen()))) break;
      todo.push_back(child);
    }
  }
}

NameJoiner::Tree& NameJoiner::tree(const std::string& key) {
  auto it = trees_.find(key);
  if (it != trees_.end()) return it->second;
  Tree& entries = trees_[key];
  QPDFObjectHandle names = result_.getRoot().getKey("/Names");
  if (names.isDictionary()) collectNameTree(names.getKey(key), entries);
  return entries;
}

void NameJoiner::finish() {
  if (trees_.empty()) return;
  QPDFObjectHandle names = catalogDictionary(result_, "/Names");
  for (auto& [key, entries] : trees_) {
    if (!entries.empty()) names.replaceKey(key, buildNameTree(result_, entries));
  }
}

}  // namespace verdok::pdfops::detail
