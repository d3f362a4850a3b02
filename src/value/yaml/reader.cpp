// Reading the YAML subset: one pass over the lines with a stack of the nodes
// that are open (the root at the bottom), each with the indentation of the line
// that opened it.
#include "value/yaml/reader.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/no_destructor.h"
#include "value/tree/cache.h"
#include "value/tree/number_text.h"

namespace ephgate::value {
namespace {

constexpr std::string_view spaceTrim = " \n\r";

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(spaceTrim);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(spaceTrim);
  return s.substr(b, e - b + 1);
}

Error yamlErr(std::string_view text) { return Errorf("无效的Yaml格式：%s", std::string(text)); }

// One open node.
struct yamlNode {
  bool isMapArrayNode;  // a mapping opened inside an array item
  int64_t spaceCount;   // indentation of the line that opened it (-1: the root)
  TqValuePtr v;
};

struct kvPart {
  std::string_view key;
  std::string_view value;
  bool ok;  // the line has the "key: value" / "key:" form
};

// Only the first colon counts, and only when a blank or the end follows it.
kvPart splitKv(std::string_view content) {
  std::string_view t = trimSpace(content);
  size_t i = t.find(':');
  if (i == std::string_view::npos) return {t, {}, false};
  if (i + 1 == t.size()) return {trimSpace(t.substr(0, i)), {}, true};
  if (t[i + 1] == ' ') return {trimSpace(t.substr(0, i)), trimSpace(t.substr(i + 2)), true};
  return {t, {}, false};
}

// The name after a "*" or "&", up to the first blank.
std::string_view nameToBlank(std::string_view s) {
  size_t b = s.find(' ');
  return b == std::string_view::npos ? s : s.substr(0, b);
}

class yamlParser {
 public:
  bool ifFirstObjEle = false;
  int64_t lastSpaceCount = -1;
  TqValue* root = nullptr;
  ValueCache* fparentCache = nullptr;
  std::string_view parseData;
  std::vector<yamlNode> fParsingValues;
  std::map<std::string, TqValuePtr, std::less<>> useageValues;
  int64_t copyBudget = kMaxYamlCopyNodes;

  yamlParser() { fParsingValues.reserve(32); }

  void start(TqValue* r, std::string_view data) {
    root = r;
    fparentCache = r->ValueCache();
    parseData = data;
    fParsingValues.push_back({false, -1, TqValuePtr(r)});
  }
  void clear() {
    ifFirstObjEle = false;
    lastSpaceCount = -1;
    root = nullptr;
    fparentCache = nullptr;
    parseData = {};
    fParsingValues.clear();
    useageValues.clear();
    copyBudget = kMaxYamlCopyNodes;
  }

  Error parse() {
    std::string_view d = parseData;
    size_t pos = 0;
    while (pos < d.size()) {
      size_t nl = d.find('\n', pos);
      size_t end = nl == std::string_view::npos ? d.size() : nl;
      std::string_view line = d.substr(pos, end - pos);
      pos = end + 1;
      if (line.size() <= 1) continue;
      size_t ind = line.find_first_not_of(' ');
      if (ind == std::string_view::npos) continue;
      std::string_view content = line.substr(ind);
      // A blank line of a file with CR LF line ends.
      if (content.find_first_not_of(" \r") == std::string_view::npos) continue;
      if (Error e = parseLine(static_cast<int64_t>(ind), content)) return e;
    }
    return {};
  }

 private:
  yamlNode& top() { return fParsingValues.back(); }
  void popTop() {
    if (fParsingValues.size() > 1) fParsingValues.pop_back();
  }
  // Upper bound of the top node's depth below the root: every entry holds a
  // child of the entry below it or the same node.
  int64_t topLevel() const { return static_cast<int64_t>(fParsingValues.size()) - 1; }

  // A node that would sit at `level` below the root.
  Error roomFor(int64_t level, std::string_view line) const {
    if (level > kMaxYamlDepth) return yamlErr(line);
    return {};
  }

  Error push(bool mapArray, int64_t indent, TqValuePtr v) {
    fParsingValues.push_back({mapArray, indent, std::move(v)});
    return {};
  }

  Error parseLine(int64_t indent, std::string_view content) {
    if (content[0] == '#') return {};
    size_t c = content.find(" #");
    if (c != std::string_view::npos && c >= 2) content = content.substr(0, c);
    int64_t expected = lastSpaceCount + (ifFirstObjEle && top().isMapArrayNode ? 2 : 0);
    if (indent < expected) {
      popTop();
      popTop();
      while (fParsingValues.size() > 1 && top().spaceCount >= indent) popTop();
    } else if (indent == expected) {
      popTop();
    }
    Error e = content[0] == '-' ? parseArray(indent, content.substr(1)) : parseObject(indent, content);
    lastSpaceCount = indent;
    return e;
  }

  Error parseArray(int64_t indent, std::string_view text) {
    if (!text.empty() && text[0] != ' ' && lastSpaceCount >= indent) return yamlErr(text);
    std::string_view item = trimSpace(text);
    TqValue* t = top().v.get();
    if (t->Type() == TypeObject) t->Reset(TypeArray);
    if (t->Type() == TypeArray) {
      int64_t level = topLevel() + 1;
      if (Error e = roomFor(level, text)) return e;
      TqValuePtr elem = t->SetIndexCached(t->Count(), item.empty() ? TypeArray : TypeString, fparentCache);
      (void)push(false, indent, elem);  // never fails
      if (item.empty()) return {};
      kvPart kv = splitKv(item);
      if (!kv.ok) return parseStringValue(elem.get(), item, true, level, text);
      if (kv.key.empty()) return yamlErr(item);
      if (Error e = roomFor(level + 1, text)) return e;
      elem->Reset(TypeObject);
      top().isMapArrayNode = true;
      ifFirstObjEle = true;
      TqValuePtr child = elem->SetKeyCached(kv.key, kv.value.empty() ? TypeNull : TypeString, fparentCache);
      if (!kv.value.empty()) {
        if (Error e = parseStringValue(child.get(), kv.value, true, level + 1, text)) return e;
      }
      return push(true, indent, child);
    }
    // An item under a scalar continues its text.
    if (!item.empty()) t->SetString(t->String() + " " + std::string(item));
    return {};
  }

  Error parseObject(int64_t indent, std::string_view content) {
    TqValue* t = top().v.get();
    int64_t d = lastSpaceCount + (ifFirstObjEle && top().isMapArrayNode ? 2 : 0);
    ifFirstObjEle = false;
    kvPart kv = splitKv(content);
    int64_t level = topLevel() + 1;
    bool merged = false;

    if (indent == d) {  // a sibling: the top is the parent
      if (!kv.ok || kv.key.empty()) return yamlErr(content);
      if (Error e = mergeObject(t, kv, content, merged)) return e;
      if (merged) return push(false, indent, TqValuePtr(t));
      if (Error e = roomFor(level, content)) return e;
      return typedChild(t, kv, indent, level, content);
    }

    if (indent > d) {  // a child of the top
      if (content[0] == ':') {
        if (t->Type() == TypeObject || t->Type() == TypeArray) return yamlErr(content);
        t->SetString(t->String() + " :" + std::string(kv.value));
        return {};
      }
      if (t->Type() != TypeObject) t->Reset(TypeObject);
      if (Error e = mergeObject(t, kv, content, merged)) return e;
      if (merged) return push(false, indent, TqValuePtr(t));
      if (Error e = roomFor(level, content)) return e;
      std::string_view v = kv.value;
      if (!v.empty() && v[0] == '&') {
        std::string_view after = v.substr(1);
        size_t b = after.find(' ');
        std::string_view name = after;
        TqValuePtr child;
        if (b == std::string_view::npos || b == 0) {
          child = t->SetKeyCached(kv.key, TypeObject, fparentCache);
        } else {
          name = after.substr(0, b);
          std::string_view rest = trimSpace(after.substr(b + 1));
          child = t->SetKeyCached(kv.key, rest.empty() ? TypeObject : TypeString, fparentCache);
          if (!rest.empty()) {
            if (Error e = parseStringValue(child.get(), rest, true, level, content)) return e;
          }
        }
        setCachedUseage(name, child.get());
        return push(false, indent, child);
      }
      if (!v.empty() && v[0] == '*') {
        if (TqValue* src = getUseage(v.substr(1))) {
          if (Error e = chargeCopy(src, level - 1, content)) return e;
          TqValuePtr copy = getValue(fparentCache, src->Type());
          copy->CopyFrom(src, fparentCache);
          t->SetKeyValue(kv.key, copy);
          return push(false, indent, copy);
        }
        TqValuePtr child = t->SetKeyCached(kv.key, TypeString, fparentCache);
        child->SetString(v);
        return push(false, indent, child);
      }
      if (!v.empty()) return typedChild(t, kv, indent, level, content);
      return push(false, indent, t->SetKeyCached(kv.key, TypeObject, fparentCache));
    }

    // A dedent: the deeper entries are gone already.
    if (!kv.ok || kv.key.empty() || t->Type() != TypeObject) return yamlErr(content);
    if (!kv.value.empty()) {
      if (Error e = mergeObject(t, kv, content, merged)) return e;
      if (merged) return push(false, indent, TqValuePtr(t));
    }
    if (Error e = roomFor(level, content)) return e;
    return typedChild(t, kv, indent, level, content);
  }

  // The child under kv.key: an object for an empty value, else the typed value.
  Error typedChild(TqValue* t, const kvPart& kv, int64_t indent, int64_t level, std::string_view line) {
    TqValuePtr child = t->SetKeyCached(kv.key, kv.value.empty() ? TypeObject : TypeString, fparentCache);
    if (!kv.value.empty()) {
      if (Error e = parseStringValue(child.get(), kv.value, true, level, line)) return e;
    }
    return push(false, indent, child);
  }

  // "<<: *name" appends copies of the anchored mapping's members to target.
  Error mergeObject(TqValue* target, const kvPart& kv, std::string_view content, bool& merged) {
    merged = false;
    if (kv.key != "<<") return {};
    if (kv.value.empty()) return yamlErr(content);
    if (kv.value[0] != '*') return {};
    std::string_view name = nameToBlank(kv.value.substr(1));
    if (name.empty()) return {};
    TqValue* src = getUseage(name);
    if (!src || src->Type() != TypeObject) return {};
    // src's members land below target (the top), in src's place.
    if (Error e = chargeCopy(src, topLevel() - 1, content)) return e;
    if (isOpen(src)) {
      // target lies inside src (or is src): merge what src held before this line.
      TqValuePtr snap = getValue(fparentCache, TypeObject);
      snap->CopyFrom(src, fparentCache);
      target->AddFrom(snap.get(), fparentCache);
    } else {
      target->AddFrom(src, fparentCache);
    }
    merged = true;
    return {};
  }

  Error parseStringValue(TqValue* node, std::string_view text, bool anchors, int64_t level, std::string_view line) {
    if (text.empty()) return {};
    if (text == "true" || text == "false") {
      node->SetBool(text == "true");
      return {};
    }
    double num;
    if (ParseFloatFast(text, num)) {
      node->SetDouble(num);
      return {};
    }
    if ((text.front() == '{' && text.back() == '}') || (text.front() == '[' && text.back() == ']')) return {};
    if (text[0] == '&' && anchors) {
      size_t b = text.find(' ');
      if (b == std::string_view::npos) {
        // Only an anchor: the node is registered as it is, so that a block
        // under it can still be merged or copied later.
        setCachedUseage(text.substr(1), node);
        return {};
      }
      setCachedUseage(text.substr(1, b - 1), node);
      std::string_view rest = trimSpace(text.substr(b + 1));
      return parseStringValue(node, rest, false, level, line);
    }
    if (text[0] == '*') {
      if (TqValue* src = getUseage(nameToBlank(text.substr(1)))) {
        if (Error e = chargeCopy(src, level - 1, line)) return e;
        if (src == node || isOpen(src)) {
          // node lies inside src: copy what src held before this line.
          TqValuePtr snap = getValue(fparentCache, src->Type());
          snap->CopyFrom(src, fparentCache);
          node->CopyFrom(snap.get(), fparentCache);
        } else {
          node->CopyFrom(src, fparentCache);
        }
        return {};
      }
    }
    node->SetString(text);
    return {};
  }

  // Checks a copy of src placed one level below `parentLevel` against the
  // depth limit and takes its nodes from the copy budget.
  Error chargeCopy(const TqValue* src, int64_t parentLevel, std::string_view line) {
    int64_t nodes = 0;
    int64_t height = 0;
    std::vector<std::pair<const TqValue*, int64_t>> walk;
    walk.emplace_back(src, 1);
    while (!walk.empty()) {
      auto [n, h] = walk.back();
      walk.pop_back();
      if (++nodes > copyBudget || parentLevel + h > kMaxYamlDepth) return yamlErr(line);
      if (h > height) height = h;
      for (int64_t i = 0, c = n->Count(); i < c; ++i) {
        if (const TqValue* ch = n->ValueByIndex(i)) walk.emplace_back(ch, h + 1);
      }
    }
    copyBudget -= nodes;
    return {};
  }

  // Whether n is one of the open nodes (the top and the nodes it lies in).
  bool isOpen(const TqValue* n) const {
    for (const yamlNode& e : fParsingValues) {
      if (e.v.get() == n) return true;
    }
    return false;
  }

  TqValue* getUseage(std::string_view name) {
    auto it = useageValues.find(name);
    return it == useageValues.end() ? nullptr : it->second.get();
  }
  void setCachedUseage(std::string_view name, TqValue* node) {
    auto it = useageValues.find(name);
    if (it != useageValues.end()) {
      it->second = TqValuePtr(node);
    } else {
      useageValues.emplace(std::string(name), TqValuePtr(node));
    }
  }
};

// Idle parsers kept for reuse.
constexpr size_t kPoolMax = 16;
std::mutex poolMu;
std::vector<std::unique_ptr<yamlParser>>& pool() {
  static NoDestructor<std::vector<std::unique_ptr<yamlParser>>> p;
  return *p;
}

std::unique_ptr<yamlParser> newyamParser() {
  {
    std::lock_guard<std::mutex> lk(poolMu);
    auto& p = pool();
    if (!p.empty()) {
      std::unique_ptr<yamlParser> r = std::move(p.back());
      p.pop_back();
      return r;
    }
  }
  return std::make_unique<yamlParser>();
}

void freeyamlParser(std::unique_ptr<yamlParser> p) {
  p->clear();
  // A parser grown by an unusually deep input is dropped rather than kept.
  if (p->fParsingValues.capacity() > 256) return;
  std::lock_guard<std::mutex> lk(poolMu);
  if (pool().size() < kPoolMax) pool().push_back(std::move(p));
}

}  // namespace

Error TqValue::LoadFromYaml(std::string_view data) {
  if (ReadOnly()) return ErrReadOnlyValue;
  Clear();
  size_t start = data.find_first_not_of("\t\n\r ");
  if (start == std::string_view::npos) return {};
  data = data.substr(start);
  Reset(data[0] == '-' ? TypeArray : TypeObject);
  std::unique_ptr<yamlParser> p = newyamParser();
  p->start(this, data);
  Error err = p->parse();
  freeyamlParser(std::move(p));
  return err;
}

}  // namespace ephgate::value
