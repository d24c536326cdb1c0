#include "pdfops/trim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pdfops/qpdf_support.h"

namespace verdok::pdfops {

namespace {

using detail::objKey;

// The kinds of resources that are trimmed. Colour spaces are not: a Default colour space is
// used without being named.
constexpr std::array<const char*, 5> kTrimmed = {"/Font", "/XObject", "/ExtGState", "/Shading",
                                                 "/Pattern"};

// The names some content uses; `all` when the content couldn't be read, so that nothing it
// might use may go.
struct Names {
  bool all = false;
  std::unordered_set<std::string> set;
};

// What a page or form uses: the names of its first content stream, shared with every other
// user of that stream, and copies of the names of everything else it draws on.
class Uses {
 public:
  void add(const Names& names) {
    if (names.all) all_ = true;
    if (&names == first_ || !added_.insert(&names).second) return;
    if (!first_) {
      first_ = &names;
    } else {
      more_.insert(names.set.begin(), names.set.end());
    }
  }
  bool all() const { return all_; }
  bool has(const std::string& name) const {
    return (first_ && first_->set.count(name)) || more_.count(name);
  }
  // How many names there are; it grows when something adds new ones.
  size_t size() const { return (first_ ? first_->set.size() : 0) + more_.size(); }
  // Calls `f` with every name (some more than once).
  template <class F>
  void forEach(F&& f) const {
    if (first_) {
      for (const auto& n : first_->set) f(n);
    }
    for (const auto& n : more_) f(n);
  }

 private:
  const Names* first_ = nullptr;
  std::unordered_set<const Names*> added_;
  std::unordered_set<std::string> more_;
  bool all_ = false;
};

bool isWhite(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isDelimiter(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds every name in `data` to `out`, wherever it stands: inside strings, comments and inline
// image data too. That finds more names than the content uses, never fewer, and needs no
// parsing that damaged content could lead astray.
void scanNames(std::string_view data, Names& out) {
  size_t i = 0;
  std::string name;
  while ((i = data.find('/', i)) != std::string_view::npos) {
    ++i;
    name.assign(1, '/');
    while (i < data.size()) {
      auto c = static_cast<unsigned char>(data[i]);
      if (isWhite(c) || isDelimiter(c)) break;
      int hi = 0, lo = 0;
      if (c == '#' && i + 2 < data.size() && (hi = hexValue(data[i + 1])) >= 0 &&
          (lo = hexValue(data[i + 2])) >= 0) {
        name += static_cast<char>(hi * 16 + lo);
        i += 3;
      } else {
        name += static_cast<char>(c);
        ++i;
      }
    }
    out.set.insert(name);
  }
}

bool isForm(QPDFObjectHandle obj) {
  return obj.isStream() && obj.getDict().getKey("/Subtype").isNameAndEquals("/Form");
}

bool isType3WithoutResources(QPDFObjectHandle font) {
  return font.isDictionary() && font.getKey("/Subtype").isNameAndEquals("/Type3") &&
         !font.getKey("/Resources").isDictionary();
}

bool definedIn(QPDFObjectHandle resources, const std::string& name) {
  if (!resources.isDictionary()) return false;
  for (const char* kind : kTrimmed) {
    QPDFObjectHandle dict = resources.getKey(kind);
    if (dict.isDictionary() && dict.hasKey(name)) return true;
  }
  return false;
}

class Trimmer {
 public:
  Trimmer(const Context& ctx, QPDF& doc) : ctx_(ctx), doc_(doc) {}

  Status run() {
    // Every page gets its own Resources entry, so that an inherited one is never trimmed for
    // all the pages below it.
    doc_.pushInheritedAttributesToPage();
    const std::vector<QPDFObjectHandle>& pages = doc_.getAllPages();
    if (auto st = readAhead(pages); !st) return st;
    for (auto page : pages) {
      if (auto st = ctx_.check(); !st) return st;
      QPDFObjectHandle resources = page.getKey("/Resources");
      if (!resources.isDictionary()) continue;
      Uses uses;
      QPDFObjectHandle contents = page.getKey("/Contents");
      if (contents.isArray()) {
        for (auto part : contents.aitems()) uses.add(streamNames(part));
      } else if (!contents.isNull()) {
        uses.add(streamNames(contents));
      }
      resolve(uses, resources);
      if (!uses.all()) trim(page, resources, uses);
    }
    return {};
  }

 private:
  // Keeps `names` for the rest of the run and returns it, under `key` when that isn't 0.
  const Names& keep(std::unordered_map<std::uint64_t, std::unique_ptr<Names>>& memo,
                    std::uint64_t key, std::unique_ptr<Names> names) {
    const Names& result = *names;
    if (key != 0) {
      memo[key] = std::move(names);
    } else {
      direct_.push_back(std::move(names));
    }
    return result;
  }

  // Decoding content is most of the work, and needs no document: the content of the pages and
  // of the forms they show is decoded and read here, on two threads when there are two
  // processors, before the pages are walked. Only streams compressed with Flate alone are taken
  // (from their raw data, which QPDF hands out on this thread, a batch at a time); the others,
  // and any that turn out damaged, are left to `streamNames`, which reads them through QPDF.
  Status readAhead(const std::vector<QPDFObjectHandle>& pages) {
    if (std::thread::hardware_concurrency() < 2) return {};
    std::vector<QPDFObjectHandle> streams;
    std::unordered_set<std::uint64_t> seen;
    auto take = [&](QPDFObjectHandle stream) {
      if (!stream.isStream() || !stream.isIndirect()) return;
      if (!seen.insert(objKey(stream.getObjGen())).second) return;
      QPDFObjectHandle dict = stream.getDict();
      QPDFObjectHandle filter = dict.getKey("/Filter");
      if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
      if (!filter.isNameAndEquals("/FlateDecode") || !dict.getKey("/DecodeParms").isNull()) return;
      streams.push_back(stream);
    };
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i % 64 == 0) {
        if (auto st = ctx_.check(); !st) return st;
      }
      QPDFObjectHandle page = pages[i];
      QPDFObjectHandle contents = page.getKey("/Contents");
      if (contents.isArray()) {
        for (auto part : contents.aitems()) take(part);
      } else {
        take(contents);
      }
      QPDFObjectHandle resources = page.getKey("/Resources");
      QPDFObjectHandle xobjects =
          resources.isDictionary() ? resources.getKey("/XObject") : QPDFObjectHandle::newNull();
      if (!xobjects.isDictionary()) continue;
      for (auto& [name, xobject] : xobjects.ditems()) {
        if (isForm(xobject)) take(xobject);
      }
    }
    if (streams.size() < 2) return {};

    // Raw data is held a batch at a time, so that a large document isn't copied whole.
    constexpr size_t kBatchBytes = 32 << 20;
    struct Job {
      std::uint64_t key;
      std::shared_ptr<Buffer> raw;
      std::unique_ptr<Names> names;  // null when the data couldn't be decoded
    };
    for (size_t first = 0; first < streams.size();) {
      std::vector<Job> jobs;
      size_t bytes = 0;
      for (; first < streams.size() && bytes < kBatchBytes; ++first) {
        jobs.push_back(
            {objKey(streams[first].getObjGen()), streams[first].getRawStreamData(), nullptr});
        bytes += jobs.back().raw->getSize();
      }
      decodeAll(jobs);
      if (auto st = ctx_.check(); !st) return st;
      for (auto& job : jobs) {
        if (job.names) streams_[job.key] = std::move(job.names);
      }
    }
    return {};
  }

  // Fills in the names of `jobs`, on this thread and, where one can be had, a second one.
  template <class Job>
  void decodeAll(std::vector<Job>& jobs) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&](const Context* ctx) {
      try {
        for (size_t i = 0; !stop.load() && (i = next.fetch_add(1)) < jobs.size();) {
          if (ctx && ctx->done()) {
            stop.store(true);
            break;
          }
          jobs[i].names = decodeNames(*jobs[i].raw);
        }
      } catch (...) {
        stop.store(true);  // what is left goes to `streamNames`
      }
    };
    std::thread helper;
    if (jobs.size() >= 2) {
      try {
        helper = std::thread(work, nullptr);
      } catch (const std::system_error&) {
        // No second thread: this one does them all.
      }
    }
    work(&ctx_);
    if (helper.joinable()) helper.join();
  }

  // The names in Flate data; null when it can't be decoded cleanly.
  static std::unique_ptr<Names> decodeNames(const Buffer& raw) {
    std::string data;
    bool damaged = false;
    try {
      Pl_String out("content", nullptr, data);
      Pl_Flate inflate("content", &out, Pl_Flate::a_inflate);
      inflate.setWarnCallback([&](char const*, int) { damaged = true; });
      inflate.write(raw.getBuffer(), raw.getSize());
      inflate.finish();
    } catch (...) {
      return nullptr;
    }
    if (damaged) return nullptr;
    auto names = std::make_unique<Names>();
    scanNames(data, *names);
    return names;
  }

  // The names in a content stream; a stream that can't be decoded may use anything.
  const Names& streamNames(QPDFObjectHandle stream) {
    std::uint64_t key = stream.isIndirect() ? objKey(stream.getObjGen()) : 0;
    if (key != 0) {
      if (auto it = streams_.find(key); it != streams_.end()) return *it->second;
    }
    auto names = std::make_unique<Names>();
    if (!stream.isStream()) {
      names->all = !stream.isNull();
    } else {
      std::string data;
      Pl_String pipe("content", nullptr, data);
      bool filtered = false;
      bool ok = false;
      try {
        ok = stream.pipeStreamData(&pipe, &filtered, 0, qpdf_dl_generalized, true, false);
      } catch (...) {
        ok = false;
      }
      if (ok && filtered) {
        scanNames(data, *names);
      } else {
        names->all = true;
      }
    }
    return keep(streams_, key, std::move(names));
  }

  // What an entry of a resource dictionary needs from that dictionary: the names a form or a
  // Type 3 font without resources of its own uses there; null for anything else.
  const Names* needsOf(QPDFObjectHandle value, bool xobject) {
    std::uint64_t key = value.isIndirect() ? objKey(value.getObjGen()) : 0;
    if (key != 0) {
      if (auto it = needs_.find(key); it != needs_.end()) return it->second;
    }
    const Names* needs = nullptr;
    if (xobject ? isForm(value) : isType3WithoutResources(value)) {
      needs = xobject ? &formNeeds(value) : &type3Needs(value);
    }
    if (key != 0) needs_.emplace(key, needs);
    return needs;
  }

  // Adds to `uses` what the forms and Type 3 fonts of `resources` that it names need from
  // `resources`, until that names nothing new.
  void resolve(Uses& uses, QPDFObjectHandle resources) {
    const std::pair<QPDFObjectHandle, bool> dicts[] = {{resources.getKey("/XObject"), true},
                                                       {resources.getKey("/Font"), false}};
    for (size_t before = SIZE_MAX; !uses.all() && before != uses.size();) {
      before = uses.size();
      for (auto [dict, xobject] : dicts) {
        if (!dict.isDictionary()) continue;
        for (const auto& name : dict.getKeys()) {
          if (!uses.has(name)) continue;
          if (const Names* needs = needsOf(dict.getKey(name), xobject)) uses.add(*needs);
        }
      }
    }
  }

  // What a form needs from the resources of whatever uses it: the names it uses that its own
  // resources don't define. A form's own resources are trimmed on the way.
  const Names& formNeeds(QPDFObjectHandle form) {
    std::uint64_t key = objKey(form.getObjGen());
    if (auto it = forms_.find(key); it != forms_.end()) return *it->second;
    // A form that (through others) uses itself is met again while it is worked out; it may use
    // anything until then. The entry is filled in place, so that what points at it stays valid.
    auto& entry = forms_[key];
    entry = std::make_unique<Names>(Names{.all = true, .set = {}});
    Names& needs = *entry;

    Uses uses;
    uses.add(streamNames(form));
    QPDFObjectHandle dict = form.getDict();
    QPDFObjectHandle resources = dict.getKey("/Resources");
    if (resources.isDictionary()) {
      resolve(uses, resources);
      if (!uses.all()) trim(dict, resources, uses);
    }
    Names result;
    result.all = uses.all();
    if (!uses.all()) {
      uses.forEach([&](const std::string& n) {
        if (!definedIn(resources, n)) result.set.insert(n);
      });
    }
    needs = std::move(result);
    return needs;
  }

  // The names the glyph procedures of a Type 3 font without resources use; they come from the
  // resources of the page or form that shows the font.
  const Names& type3Needs(QPDFObjectHandle font) {
    std::uint64_t key = font.isIndirect() ? objKey(font.getObjGen()) : 0;
    if (key != 0) {
      if (auto it = fonts_.find(key); it != fonts_.end()) return *it->second;
    }
    auto names = std::make_unique<Names>();
    QPDFObjectHandle procs = font.getKey("/CharProcs");
    if (procs.isDictionary()) {
      for (auto& [glyph, proc] : procs.ditems()) {
        const Names& used = streamNames(proc);
        names->all = names->all || used.all;
        names->set.insert(used.set.begin(), used.set.end());
      }
    }
    return keep(fonts_, key, std::move(names));
  }

  // Gives `holder` (a page, or a form's dictionary) a copy of `resources` without what `uses`
  // doesn't name; `resources` itself, perhaps shared, stays as it is. Nothing changes when
  // everything is used.
  static void trim(QPDFObjectHandle holder, QPDFObjectHandle resources, const Uses& uses) {
    QPDFObjectHandle copy;
    bool changed = false;
    for (const char* kind : kTrimmed) {
      QPDFObjectHandle dict = resources.getKey(kind);
      if (!dict.isDictionary()) continue;
      std::vector<std::string> unused;
      for (const auto& name : dict.getKeys()) {
        if (!uses.has(name)) unused.push_back(name);
      }
      if (unused.empty()) continue;
      if (!changed) {
        copy = resources.shallowCopy();
        changed = true;
      }
      QPDFObjectHandle kept = dict.shallowCopy();
      for (const auto& name : unused) kept.removeKey(name);
      copy.replaceKey(kind, kept);
    }
    if (changed) holder.replaceKey("/Resources", copy);
  }

  const Context& ctx_;
  QPDF& doc_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Names>> streams_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Names>> forms_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Names>> fonts_;
  std::unordered_map<std::uint64_t, const Names*> needs_;  // by resource, for needsOf
  std::vector<std::unique_ptr<Names>> direct_;             // of direct objects, which have no key
};

}  // namespace

Status trimResources(const Context& ctx, QPDF& doc) {
  try {
    return Trimmer(ctx, doc).run();
  } catch (...) {
    return fail(detail::within("trim resources", detail::caughtError()));
  }
}

}  // namespace verdok::pdfops
