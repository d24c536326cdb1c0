// Annotations and form fields of a merge.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFMatrix.hh>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "pdfops/merge_parts.h"
#include "pdfops/qpdf_support.h"

namespace verdok::pdfops::detail {

namespace {

// The scalar settings of a form that travel with it when it is taken over whole.
constexpr const char* kFormSettings[] = {"/NeedAppearances", "/DA", "/Q", "/SigFlags"};

QPDFObjectHandle fieldsOf(QPDFObjectHandle form) {
  return form.isDictionary() ? form.getKey("/Fields") : QPDFObjectHandle::newNull();
}

// A copy of a scalar that belongs to no document, so it can be put into another one.
QPDFObjectHandle copyScalar(QPDFObjectHandle value) {
  if (value.isBool()) return QPDFObjectHandle::newBool(value.getBoolValue());
  if (value.isInteger()) return QPDFObjectHandle::newInteger(value.getIntValue());
  if (value.isString()) return QPDFObjectHandle::newString(value.getStringValue());
  return QPDFObjectHandle::newNull();
}

QPDFObjectHandle formOf(QPDF& doc) {
  QPDFObjectHandle root = doc.getRoot();
  QPDFObjectHandle form = root.getKey("/AcroForm");
  if (!form.isDictionary()) {
    form = doc.makeIndirectObject(QPDFObjectHandle::newDictionary());
    root.replaceKey("/AcroForm", form);
  }
  return form;
}

// Puts `copies`, the annotations of all pages in one list, back onto the pages they came from.
void distribute(const std::vector<QPDFObjectHandle>& pages,
                const std::vector<std::vector<QPDFObjectHandle>>& annots,
                const std::vector<QPDFObjectHandle>& copies) {
  if (copies.size() != [&] {
        size_t n = 0;
        for (const auto& list : annots) n += list.size();
        return n;
      }()) {
    throw std::runtime_error("annotations couldn't be copied");
  }
  auto next = copies.begin();
  for (size_t i = 0; i < pages.size(); ++i) {
    if (annots[i].empty()) continue;
    std::vector<QPDFObjectHandle> mine(next, next + static_cast<long>(annots[i].size()));
    next += static_cast<long>(annots[i].size());
    QPDFObjectHandle page = pages[i];
    page.replaceKey("/Annots", QPDFObjectHandle::newArray(mine));
  }
}

}  // namespace

std::vector<QPDFObjectHandle> detachAnnotations(QPDFObjectHandle page) {
  std::vector<QPDFObjectHandle> annots;
  QPDFObjectHandle list = page.getKey("/Annots");
  if (list.isArray()) {
    for (auto annot : list.aitems()) {
      if (annot.isDictionary()) annots.push_back(annot);
    }
  }
  page.removeKey("/Annots");
  page.removeKey("/StructParents");
  return annots;
}

void carryAnnotations(QPDF& result, QPDF& from, const std::vector<QPDFObjectHandle>& pages,
                      const std::vector<std::vector<QPDFObjectHandle>>& annots) {
  QPDFObjectHandle sourceForm = from.getRoot().getKey("/AcroForm");
  QPDFObjectHandle sourceFields = fieldsOf(sourceForm);
  std::vector<QPDFObjectHandle> all;
  for (const auto& list : annots) all.insert(all.end(), list.begin(), list.end());
  if (!sourceFields.isArray() || sourceFields.getArrayNItems() == 0) {
    distribute(pages, annots, copyObjects(result, from, all));  // one copy for all pages
    return;
  }

  QPDFObjectHandle resultFields = fieldsOf(result.getRoot().getKey("/AcroForm"));
  int before = resultFields.isArray() ? resultFields.getArrayNItems() : 0;

  // QPDF copies widgets with their fields and folds the source's default resources into the
  // result's, renaming clashes in the fields' appearance strings. All pages go in one call so
  // that a field with widgets on several pages is copied once.
  QPDFAcroFormDocumentHelper resultForms(result);
  QPDFAcroFormDocumentHelper sourceForms(from);
  std::vector<QPDFObjectHandle> newAnnots, newFields;
  std::set<QPDFObjGen> oldFields;
  resultForms.transformAnnotations(QPDFObjectHandle::newArray(all), newAnnots, newFields, oldFields,
                                   QPDFMatrix(), &from, &sourceForms);
  distribute(pages, annots, newAnnots);

  // Source field -> its copy, found by climbing from each widget and its copy in step.
  std::unordered_map<std::uint64_t, QPDFObjectHandle> copyOf;
  for (size_t j = 0; j < all.size(); ++j) {
    QPDFObjectHandle old = all[j], copy = newAnnots[j];
    for (int depth = 0; depth < 64 && old.isDictionary() && copy.isDictionary(); ++depth) {
      if (old.isIndirect() && !copyOf.emplace(objKey(old.getObjGen()), copy).second) break;
      old = old.getKey("/Parent");
      copy = copy.getKey("/Parent");
    }
  }
  auto copied = [&](QPDFObjectHandle field) -> QPDFObjectHandle {
    if (!field.isIndirect()) return QPDFObjectHandle::newNull();
    auto it = copyOf.find(objKey(field.getObjGen()));
    return it == copyOf.end() ? QPDFObjectHandle::newNull() : it->second;
  };

  // The copied top-level fields, in the source form's order; fields without a widget on any
  // page have nothing to show and stay behind.
  std::vector<QPDFObjectHandle> top;
  std::unordered_set<std::uint64_t> placed;
  auto place = [&](QPDFObjectHandle field) {
    if (field.isDictionary() && !field.hasKey("/Parent") &&
        placed.insert(objKey(field.getObjGen())).second) {
      top.push_back(field);
    }
  };
  for (auto field : sourceFields.aitems()) place(copied(field));
  for (auto& field : newFields) place(field);
  if (top.empty()) return;

  std::vector<QPDFObjectHandle> order;  // calculation order
  QPDFObjectHandle sourceOrder = sourceForm.getKey("/CO");
  if (sourceOrder.isArray()) {
    for (auto field : sourceOrder.aitems()) {
      if (auto copy = copied(field); !copy.isNull()) order.push_back(copy);
    }
  }

  QPDFObjectHandle form = formOf(result);
  if (before == 0) {
    // The first form is taken over whole.
    form.replaceKey("/Fields", QPDFObjectHandle::newArray(top));
    for (const char* key : kFormSettings) {
      QPDFObjectHandle value = copyScalar(sourceForm.getKey(key));
      if (!value.isNull()) form.replaceKey(key, value);
    }
    if (!order.empty()) form.replaceKey("/CO", QPDFObjectHandle::newArray(order));
    return;
  }

  // Later forms go under a parent of their own, so that equal names stay separate fields.
  QPDFObjectHandle parent = result.makeIndirectObject(QPDFObjectHandle::newDictionary());
  parent.replaceKey("/T", QPDFObjectHandle::newUnicodeString(std::to_string(before)));
  parent.replaceKey("/Kids", QPDFObjectHandle::newArray(top));
  for (auto& field : top) field.replaceKey("/Parent", parent);
  QPDFObjectHandle fields = form.getKey("/Fields");
  fields.appendItem(parent);
  if (sourceForm.getKey("/NeedAppearances").isBool() &&
      sourceForm.getKey("/NeedAppearances").getBoolValue()) {
    form.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
  }
  if (!order.empty()) {
    QPDFObjectHandle co = form.getKey("/CO");
    if (!co.isArray()) {
      co = QPDFObjectHandle::newArray();
      form.replaceKey("/CO", co);
    }
    for (auto& field : order) co.appendItem(field);
  }
}

}  // namespace verdok::pdfops::detail
