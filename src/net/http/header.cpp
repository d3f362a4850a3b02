#include "net/http/header.h"

#include <thread>

#include "base/no_destructor.h"
namespace ephgate::net {

namespace {

// RFC 7230 tchar.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Never destroyed: header lookups run on the I/O threads also while the process exits.
const NoDestructor<Header::ValueList> kNoValues;

// Spare entries kept, and the largest storage one may keep, so that what a
// connection holds between requests stays small whatever a peer sent.
constexpr size_t kSpareEntries = 16;
constexpr size_t kSpareEntryBytes = 512;

// CanonicalHeaderKey in place.
void canonicalize(std::string& key) {
  for (unsigned char c : key) {
    if (!isTokenChar(c)) return;
  }
  bool upper = true;
  for (char& ch : key) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z') {
      ch = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      ch = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
}

// The canonical form of a key for a lookup, in buf when it fits (most keys),
// so that looking a key up allocates nothing.
class LookupKey {
 public:
  explicit LookupKey(std::string_view key) : view_(key) {
    // Mostly the key is canonical already (or not a token, and so kept).
    bool upper = true, canonical = true;
    for (unsigned char c : key) {
      if (!isTokenChar(c)) return;
      if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) canonical = false;
      upper = c == '-';
    }
    if (canonical) return;
    if (key.size() > sizeof buf_) {
      long_ = CanonicalHeaderKey(key);
      view_ = long_;
      return;
    }
    upper = true;
    for (size_t i = 0; i < key.size(); i++) {
      unsigned char c = static_cast<unsigned char>(key[i]);
      if (upper && c >= 'a' && c <= 'z') {
        c = static_cast<unsigned char>(c - 'a' + 'A');
      } else if (!upper && c >= 'A' && c <= 'Z') {
        c = static_cast<unsigned char>(c - 'A' + 'a');
      }
      buf_[i] = static_cast<char>(c);
      upper = key[i] == '-';
    }
    view_ = std::string_view(buf_, key.size());
  }
  std::string_view view() const { return view_; }

 private:
  char buf_[64];
  std::string long_;
  std::string_view view_;
};

// Whether an emptied entry is small enough to be kept as a spare.
bool keptAsSpare(const Header::Map::node_type& node) {
  size_t bytes = node.key().capacity();
  for (const auto& v : node.mapped()) bytes += v.capacity();
  return node.mapped().size() <= 2 && bytes <= kSpareEntryBytes;
}

}  // namespace

bool ValidHeaderFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  canonicalize(out);
  return out;
}

Header& Header::operator=(const Header& o) {
  o.ready();
  if (this != &o) {
    dropPending();
    m_ = o.m_;
  }
  return *this;
}

Header& Header::operator=(Header&& o) {
  o.ready();
  if (this != &o) {
    dropPending();
    m_ = std::move(o.m_);
  }
  return *this;
}

void Header::FillLater(const Source* src, Spare* spare) {
  ClearInto(*spare);
  src_ = src;
  spare_ = spare;
  fill_.store(kPending, std::memory_order_release);
}

void Header::fillNow() const {
  uint8_t state = kPending;
  if (!fill_.compare_exchange_strong(state, kFilling, std::memory_order_acquire)) {
    // Another reader fills it: its entries are there once it is done.
    while (fill_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    return;
  }
  struct Done {
    const Header* h;
    ~Done() {
      h->src_ = nullptr;
      h->spare_ = nullptr;
      h->fill_.store(0, std::memory_order_release);
    }
  } done{this};
  auto* self = const_cast<Header*>(this);
  src_->Fill(
      [](void* to, std::string_view key, std::string_view value) {
        auto* h = static_cast<Header*>(to);
        h->addFromSpare(*h->spare_, key, value);
      },
      self);
}

std::string Header::Get(std::string_view key) const {
  ready();
  LookupKey k(key);
  auto it = m_.find(k.view());
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

const Header::ValueList& Header::Values(std::string_view key) const {
  ready();
  LookupKey k(key);
  auto it = m_.find(k.view());
  return it == m_.end() ? *kNoValues : it->second;
}

bool Header::Has(std::string_view key) const {
  ready();
  LookupKey k(key);
  return m_.find(k.view()) != m_.end();
}

void Header::Set(std::string_view key, std::string_view value) {
  ready();
  LookupKey k(key);
  if (auto it = m_.find(k.view()); it != m_.end()) {
    // The entry and its first value's string are reused.
    ValueList& vs = it->second;
    if (vs.empty()) {
      vs.emplace_back(value);
    } else {
      vs.resize(1);
      vs[0].assign(value);
    }
    return;
  }
  if (keep_ && !keep_->empty()) {
    addFromSpare(*keep_, k.view(), value);
    return;
  }
  m_.emplace(std::string(k.view()), ValueList{std::string(value)});
}

void Header::SetValues(std::string_view key, ValueList values) {
  ready();
  m_[CanonicalHeaderKey(key)] = std::move(values);
}

void Header::Add(std::string_view key, std::string_view value) {
  ready();
  if (keep_) {
    addFromSpare(*keep_, key, value);
    return;
  }
  m_[CanonicalHeaderKey(key)].emplace_back(value);
}

void Header::ClearInto(Spare& spare) {
  dropPending();
  while (!m_.empty()) {
    auto node = m_.extract(m_.begin());
    if (spare.size() < kSpareEntries && keptAsSpare(node)) spare.push_back(std::move(node));
  }
}

void Header::AddFrom(Spare& spare, std::string_view key, std::string_view value) {
  ready();
  addFromSpare(spare, key, value);
}

void Header::addFromSpare(Spare& spare, std::string_view key, std::string_view value) {
  if (spare.empty()) {
    m_[CanonicalHeaderKey(key)].emplace_back(value);
    return;
  }
  auto node = std::move(spare.back());
  spare.pop_back();
  node.key().assign(key);
  canonicalize(node.key());
  auto it = m_.find(node.key());
  if (it != m_.end()) {
    it->second.emplace_back(value);
    // The key was written into the spare: it goes back only while still small.
    if (keptAsSpare(node)) spare.push_back(std::move(node));
    return;
  }
  // The entry keeps its first value's string, so assigning reuses it.
  node.mapped().resize(1);
  node.mapped()[0].assign(value);
  m_.insert(std::move(node));
}

void Header::Del(std::string_view key) {
  ready();
  LookupKey k(key);
  auto it = m_.find(k.view());
  if (it != m_.end()) m_.erase(it);
}

const Header::ValueList* Header::RawValues(std::string_view key) const {
  ready();
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

void Header::RawSet(std::string key, ValueList values) {
  ready();
  m_[std::move(key)] = std::move(values);
}

void Header::Range(const std::function<bool(const std::string& key, const ValueList& values)>& fn) const {
  ready();
  for (const auto& [k, v] : m_) {
    if (!fn(k, v)) return;
  }
}

std::string Header::WireText() const {
  ready();
  std::string out;
  for (const auto& [k, vs] : m_) AppendWireLines(out, k, vs);
  return out;
}

void Header::AppendWireLines(std::string& out, std::string_view key, const ValueList& values) {
  for (const auto& v : values) {
    out += key;
    out += ": ";
    const size_t at = out.size();
    out += v;
    for (size_t i = at; i < out.size(); i++) {
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    }
    out += "\r\n";
  }
}

}  // namespace ephgate::net
