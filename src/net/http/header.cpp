#include "net/http/header.h"

namespace ephgate::net {

namespace {

// RFC 7230 tchar.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

const Header::ValueList kNoValues;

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

std::string Header::Get(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

const Header::ValueList& Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? kNoValues : it->second;
}

bool Header::Has(std::string_view key) const { return m_.find(CanonicalHeaderKey(key)) != m_.end(); }

void Header::Set(std::string_view key, std::string_view value) {
  m_[CanonicalHeaderKey(key)] = ValueList{std::string(value)};
}

void Header::SetValues(std::string_view key, ValueList values) { m_[CanonicalHeaderKey(key)] = std::move(values); }

void Header::Add(std::string_view key, std::string_view value) {
  m_[CanonicalHeaderKey(key)].emplace_back(value);
}

void Header::ClearInto(Spare& spare) {
  while (!m_.empty()) {
    auto node = m_.extract(m_.begin());
    if (spare.size() < kSpareEntries && keptAsSpare(node)) spare.push_back(std::move(node));
  }
}

void Header::AddFrom(Spare& spare, std::string_view key, std::string_view value) {
  if (spare.empty()) {
    Add(key, value);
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
  auto it = m_.find(CanonicalHeaderKey(key));
  if (it != m_.end()) m_.erase(it);
}

const Header::ValueList* Header::RawValues(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

void Header::RawSet(std::string key, ValueList values) { m_[std::move(key)] = std::move(values); }

void Header::Range(const std::function<bool(const std::string& key, const ValueList& values)>& fn) const {
  for (const auto& [k, v] : m_) {
    if (!fn(k, v)) return;
  }
}

std::string Header::WireText() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      out += k;
      out += ": ";
      for (char c : v) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
      out += "\r\n";
    }
  }
  return out;
}

}  // namespace ephgate::net
